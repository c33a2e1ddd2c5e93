/*
 * Checks the percent-escaping helpers against Go's url package: pathEscape for one segment,
 * queryEscape with "+" for space, escapePath for a whole path that keeps "/" bare, strict
 * unescapers that return nothing on a bad escape, and a lenient percentDecode that keeps bad
 * escapes as text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/url.h"

namespace {

TEST(Url, PathEscapeKeepsOneSegment) {
  EXPECT_EQ(base::pathEscape("key/../x y?#"), "key%2F..%2Fx%20y%3F%23");
  // ";" and "," separate parameters inside a segment; what stays bare is what Go's
  // url.PathEscape leaves bare.
  EXPECT_EQ(base::pathEscape("svc;v=1,2"), "svc%3Bv=1%2C2");
  EXPECT_EQ(base::pathEscape("a$&+:=@b~-._"), "a$&+:=@b~-._");
  EXPECT_EQ(base::queryEscape("a b&c"), "a+b%26c");
}

TEST(Url, EscapesAsGoDoes) {
  struct Case {
    std::string plain, segment, query, path;
  } cases[] = {
      {"", "", "", ""},
      {"a/b c", "a%2Fb%20c", "a%2Fb+c", "/a/b%20c"},
      {"x;y,z", "x%3By%2Cz", "x%3By%2Cz", "/x;y,z"},
      {"ü", "%C3%BC", "%C3%BC", "/%C3%BC"},
      {"100%", "100%25", "100%25", "/100%25"},
      {"?#[]", "%3F%23%5B%5D", "%3F%23%5B%5D", "/%3F%23%5B%5D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::pathEscape(c.plain), c.segment) << c.plain;
    EXPECT_EQ(base::queryEscape(c.plain), c.query) << c.plain;
    // escapePath keeps "/", ";" and "," bare; for an empty input it returns "/".
    EXPECT_EQ(base::escapePath("/" + c.plain), c.path.empty() ? "/" : c.path) << c.plain;
    // Each escaped form reads back as the text it came from.
    EXPECT_EQ(base::pathUnescape(c.segment), c.plain);
    EXPECT_EQ(base::queryUnescape(c.query), c.plain);
    EXPECT_EQ(base::pathUnescape(base::escapePath(c.plain)), c.plain);
  }
}

TEST(Url, UnescapesStrictlyOrLeniently) {
  struct Case {
    std::string escaped;
    // An empty optional means the strict unescape refuses the input; path unescaping keeps "+" as
    // it is, while query unescaping turns it into a space.
    std::optional<std::string> query, path;
    std::string lenientQuery;
  } cases[] = {
      {"a+b%20c", "a b c", "a+b c", "a b c"},
      {"%41%62", "Ab", "Ab", "Ab"},
      {"%", std::nullopt, std::nullopt, "%"},
      {"a%4", std::nullopt, std::nullopt, "a%4"},
      {"%zz1", std::nullopt, std::nullopt, "%zz1"},
      {"50%+off", std::nullopt, std::nullopt, "50% off"},
      {"%00", std::string(1, '\0'), std::string(1, '\0'), std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::queryUnescape(c.escaped), c.query) << c.escaped;
    EXPECT_EQ(base::pathUnescape(c.escaped), c.path) << c.escaped;
    EXPECT_EQ(base::validEscapes(c.escaped), c.query.has_value()) << c.escaped;
    // The lenient decode copies malformed escapes unchanged: "50%+off" keeps "%" and, with the
    // flag true, turns "+" into a space; with false, as below, "+" stays.
    EXPECT_EQ(base::percentDecode(c.escaped, true), c.lenientQuery) << c.escaped;
  }
  EXPECT_EQ(base::percentDecode("a+b%2F", false), "a+b/");
}

}  // namespace
