/*
 * Two path and string helpers are checked: cleanPath, which is held to Go's filepath.Clean
 * results, and spaceLengthAt, which reports the UTF-8 byte length of a whitespace character at a
 * byte offset.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"

namespace {

// Empty and fully cancelled paths become ".", a ".." above the root is dropped, and leading ".."
// parts of a relative path are kept.
TEST(CleanPath, AsGoFilepathClean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {".", "."},          {"/", "/"},          {"//a//b/", "/a/b"},
      {"a/./b/../c", "a/c"}, {"../../x", "../../x"}, {"/../x", "/x"},    {"a/..", "."},
      {"a/../..", ".."},   {"./routes.sh", "routes.sh"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::cleanPath(c.in), c.want) << c.in;
}

TEST(SpaceLengthAt, AsciiAndUnicodeSpaces) {
  std::string s = "a \t\u00a0\u2003\u3000b\u00e9";
  EXPECT_EQ(base::spaceLengthAt(s, 0), 0u);  // a
  EXPECT_EQ(base::spaceLengthAt(s, 1), 1u);
  EXPECT_EQ(base::spaceLengthAt(s, 2), 1u);
  // U+00A0 takes 2 bytes (offsets 3 and 4), so U+2003 starts at 5. U+2003 takes 3 bytes, so U+3000
  // starts at 8, 'b' sits at 11 and é at 12.
  EXPECT_EQ(base::spaceLengthAt(s, 3), 2u);   // U+00A0
  EXPECT_EQ(base::spaceLengthAt(s, 5), 3u);   // U+2003
  EXPECT_EQ(base::spaceLengthAt(s, 8), 3u);   // U+3000
  // é is a multi-byte character that is not a space, so the result is 0.
  EXPECT_EQ(base::spaceLengthAt(s, 12), 0u);  // é
  // An offset past the end yields 0 rather than failing.
  EXPECT_EQ(base::spaceLengthAt(s, 99), 0u);
}

}  // namespace
