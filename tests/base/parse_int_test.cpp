/*
 * Checks base::parseInt. It accepts a number only when the whole text is digits in the given base,
 * with an optional leading minus and leading zeros allowed. It gives nullopt for a plus sign, a
 * blank, a base prefix, or a value that does not fit the type.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/parse_int.h"

namespace {

TEST(ParseInt, TakesTheWholeTextOrNothing) {
  struct Case {
    std::string text;
    std::optional<int> asInt;
    std::optional<std::uint16_t> asPort;
  } cases[] = {
      {"0", 0, 0},
      {"65535", 65535, 65535},
      {"65536", 65536, std::nullopt},        // does not fit
      {"-1", -1, std::nullopt},              // no sign for an unsigned type
      {"+1", std::nullopt, std::nullopt},    // never a plus
      {" 1", std::nullopt, std::nullopt},    // no blank before
      {"1 ", std::nullopt, std::nullopt},    // nor after
      {"12ab", std::nullopt, std::nullopt},  // the whole text
      {"", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},  // no prefix
      {"007", 7, 7},
      {"2147483647", 2147483647, std::nullopt},
      {"2147483648", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::parseInt<int>(c.text), c.asInt) << c.text;
    EXPECT_EQ(base::parseInt<std::uint16_t>(c.text), c.asPort) << c.text;
  }
  // Base 16 takes hex digits without 0x. One digit more than 64 bits gives nullopt, while
  // INT64_MIN, one beyond INT64_MAX in size, still parses.
  EXPECT_EQ(base::parseInt<std::uint64_t>("ffffffffffffffff", 16), UINT64_MAX);
  EXPECT_EQ(base::parseInt<std::uint64_t>("1ffffffffffffffff", 16), std::nullopt);
  EXPECT_EQ(base::parseInt<std::int64_t>("-9223372036854775808"), INT64_MIN);
}

}  // namespace
