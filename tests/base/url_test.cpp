#include <gtest/gtest.h>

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

}  // namespace
