// Member functions bound as bridge methods: JSON arguments reach the method as the very
// values the parser produced, never a copy (a copy of deep JSON recurses once per level).
#include <gtest/gtest.h>

#include "app/binding.h"
#include "base/json.h"

namespace {

struct Target {
  const base::Json* seen = nullptr;
  std::string text;

  int Look(const base::Json& j, std::string s) {
    seen = &j;
    text = std::move(s);
    return static_cast<int>(j.size());
  }
  base::Json Same(const base::Json& j) { return j; }
};

TEST(Binding, JsonArgumentsArriveByReference) {
  Target target;
  auto look = app::bridge::method("Look", target, &Target::Look);
  base::Json args = base::Json::array({base::Json::array({1, 2, 3}), "text"});
  auto r = look.method(args);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 3);
  EXPECT_EQ(target.seen, &args[0]);
  EXPECT_EQ(target.text, "text");

  auto wrong = look.method(base::Json::array({base::Json::array(), 7}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Look: argument 2 must be a string, got number");

  auto same = app::bridge::method("Same", target, &Target::Same);
  auto echoed = same.method(base::Json::array({base::Json{{"k", base::Json::array({true, nullptr})}}}));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(base::marshal(*echoed), R"({"k":[true,null]})");
}

}  // namespace
