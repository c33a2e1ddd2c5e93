/*
 * Tests the text helpers in base: quoting strings, writing durations, printf-style formatting and
 * RFC 3339 times. Each test runs a table of inputs against expected text.
 */
#include "base/format.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(Format, QuoteMatchesGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"привет", "\"привет\""},
      {"\u00a0nbsp", R"("\u00a0nbsp")"},
      {"sep\u2028", R"("sep\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::quote(c.in), c.want) << c.in;
}

// Units go from largest to seconds, and zero lower units are kept, so 1h gives 1h0m0s. Below a
// second a single unit is used (ns, µs or ms). A fraction keeps only its significant digits, so
// 3723s+250ms gives 1h2m3.25s.
TEST(Format, DurationMatchesGo) {
  struct Case {
    base::Duration d;
    std::string want;
  } cases[] = {
      {0s, "0s"},          {500ms, "500ms"},         {90s, "1m30s"},   {12s, "12s"},
      {1h, "1h0m0s"},      {1500ms, "1.5s"},         {1ns, "1ns"},     {1500ns, "1.5\u00b5s"},
      {-2s, "-2s"},        {3723s + 250ms, "1h2m3.25s"}, {25s, "25s"}, {100ms, "100ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::formatDuration(c.d), c.want);
}

// %w prints the error's message and %x hex-encodes each byte of a string. A format with a wrong
// count or type is passed through runtimeFormat, and the mismatch is written into the result.
TEST(Format, SprintfVerbs) {
  base::Error err("boom");
  std::vector<std::string> list{"a", "b"};
  struct Case {
    std::string got, want;
  } cases[] = {
      {base::sprintf("%s=%d", "n", 42), "n=42"},
      {base::sprintf("%v %v", true, list), "true [a b]"},
      {base::sprintf("%v", std::vector<std::string>{}), "[]"},
      {base::sprintf("%q", "x\"y"), R"("x\"y")"},
      {base::sprintf("%q", list), R"(["a" "b"])"},
      {base::sprintf(base::runtimeFormat("after %v: %w"), 1500ms, err), "after 1.5s: boom"},
      {base::sprintf("100%%"), "100%"},
      {base::sprintf(base::runtimeFormat("%s %s"), "one"), "one %!s(MISSING)"},
      {base::sprintf(base::runtimeFormat("%d"), "x"), "%!d(x)"},
      {base::sprintf("%x", 255), "ff"},
      {base::sprintf("%x", "AB"), "4142"},
      {base::sprintf("%v", std::optional<std::string>{}), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// With the true flag a fraction is written only when one exists, without trailing zeros. Parsing
// converts an offset to UTC. A date alone, a missing zone, month 13 and trailing text are all
// refused.
TEST(Format, RFC3339RoundTrip) {
  auto t = base::SystemTime(std::chrono::seconds(1797224730));  // 2026-12-14T05:05:30Z
  EXPECT_EQ(base::formatRFC3339(t), "2026-12-14T05:05:30Z");
  auto withNanos = t + std::chrono::milliseconds(250);
  EXPECT_EQ(base::formatRFC3339(withNanos, true), "2026-12-14T05:05:30.25Z");
  EXPECT_EQ(base::formatRFC3339(t, true), "2026-12-14T05:05:30Z");
  EXPECT_EQ(base::parseRFC3339("2026-12-14T05:05:30.25Z"), withNanos);
  EXPECT_EQ(base::parseRFC3339("2026-12-14T08:05:30+03:00"), t);
  for (const char* bad : {"", "2026-12-14", "2026-12-14T05:05:30", "2026-13-14T05:05:30Z", "2026-12-14T05:05:30Zjunk"}) {
    EXPECT_FALSE(base::parseRFC3339(bad)) << bad;
  }
}

}  // namespace
