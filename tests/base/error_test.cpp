/*
 * Checks that base::Error wrapping works: errorf's %w keeps a cause as well as its text, own
 * records are told apart from wrapped ones, and system errors keep their errno kind through
 * wrapping.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace {

struct RouteRecord {
  std::string dest;
};
struct OtherRecord {};

TEST(Error, WrapKeepsCauseAndText) {
  base::Error cause("exit status 1");
  // %w puts the cause's text into the message and also links it as cause(), while %s arguments
  // only add text.
  base::Error e = base::errorf("route add %s: %w \u2014 %s", "10.0.0.1", cause, "File exists");
  EXPECT_EQ(e.message(), "route add 10.0.0.1: exit status 1 \u2014 File exists");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "exit status 1");
  // %v formats an error without wrapping it.
  EXPECT_EQ(base::errorf("x: %v", cause).cause(), nullptr);
}

TEST(Error, IsAndFindTellWrappedFromOwnRecords) {
  // is<T> looks only at the error's own record, while find<T> also searches the wrapped causes.
  auto typed = base::Error::withRecord(RouteRecord{"1.2.3.4"}, "no route");
  auto wrapped = base::errorf("connect: %w", typed);
  EXPECT_NE(typed.is<RouteRecord>(), nullptr);
  EXPECT_EQ(wrapped.is<RouteRecord>(), nullptr) << "a wrapped record is not the error's own";
  ASSERT_NE(wrapped.find<RouteRecord>(), nullptr);
  EXPECT_EQ(wrapped.find<RouteRecord>()->dest, "1.2.3.4");
  EXPECT_EQ(wrapped.find<OtherRecord>(), nullptr);
}

TEST(Error, SysErrorsAreRecognisable) {
  // sysError formats as "op path: reason" and keeps the errno, so isNotExist still recognises
  // ENOENT after errorf wraps it.
  auto e = base::errorf("load: %w", base::sysError("open", "/x", ENOENT));
  EXPECT_TRUE(base::isNotExist(e));
  EXPECT_FALSE(base::isPermission(e));
  EXPECT_EQ(e.message(), "load: open /x: no such file or directory");
}

}  // namespace
