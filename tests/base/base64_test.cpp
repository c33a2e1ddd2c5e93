/*
 * Base64 encoding and strict decoding are checked through round trips over every padding length,
 * and through malformed inputs that must each report the zero-based offset of the first bad byte.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  std::string bytes;
  // Lengths 0 to 39 cover every remainder modulo 3, so encodings end with no padding, one "=" and
  // two "=".
  for (int n = 0; n < 40; ++n) {
    std::string text = base::base64Encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = base::base64Decode(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(*back, bytes);
    // n*37+200 converted to char gives a varied run of bytes, high values among them.
    bytes += static_cast<char>(n * 37 + 200);
  }
  // The output contains '+' and '/', which shows that the standard alphabet is used rather than
  // the URL one.
  EXPECT_EQ(base::base64Encode("\xfb\xff"), "+/8=");
}

TEST(Base64, StrictDecodingNamesTheBadByte) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Offsets count from zero. For example, "YWJjZA" is 6 bytes long and fails at byte 6, the end of
  // the input where padding was due.
  const Case cases[] = {
      {"YWJj ZA==", "illegal base64 data at input byte 4"},  // blank inside
      {"YWJjZA", "illegal base64 data at input byte 6"},     // padding missing
      {"YWJjZA=", "illegal base64 data at input byte 7"},
      {"YW=jZA==", "illegal base64 data at input byte 2"},   // padding not at the end
      {"Y===", "illegal base64 data at input byte 1"},
      {"YWJjZA==YQ==", "illegal base64 data at input byte 8"},  // data after the padding
      {"YWJjZB==", "illegal base64 data at input byte 5"},   // stray bits
      {"YWJjZGF=", "illegal base64 data at input byte 6"},
      {"YWJj\nZA==", "illegal base64 data at input byte 4"},
      {"YW-_", "illegal base64 data at input byte 2"},       // URL alphabet
  };
  for (const Case& c : cases) {
    auto r = base::base64Decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  EXPECT_EQ(base::base64Decode("").value(), "");
  EXPECT_EQ(base::base64Decode("YWJjZA==").value(), "abcd");
}

}  // namespace
