/*
 * Tests the compile-time format checker and its formatter. findProblem decides, from a format and
 * the argument kinds, which verb and count mismatches are rejected. The test then shows that every
 * accepted pair prints cleanly through the unchecked sprintfArgs, that checked sprintf, errorf,
 * failf and logf print exact text, and that runtimeFormat keeps the run-time "%!" markers.
 */
#include "base/format_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/format.h"
#include "base/log.h"

using namespace std::chrono_literals;

namespace {

using base::format_detail::Problem;

// Wraps set to true allows %w, as in errorf and failf; with false, %w is reported as
// WOutsideErrorf.
template <bool Wraps, class... A>
constexpr Problem problemOf(std::string_view format) {
  return base::format_detail::findProblem(format, base::format_detail::kindsOf<A...>, Wraps);
}

// The check runs while compiling; these hold there too.
static_assert(problemOf<false, int>("%d") == Problem::None);
static_assert(problemOf<false, std::string>("%d") == Problem::DNeedsInteger);
static_assert(problemOf<false>("%s") == Problem::TooFewArguments);
static_assert(problemOf<false, int, int>("%d") == Problem::TooManyArguments);

// The table shows what each verb takes: %d takes integers, durations and optional integers but not
// char, bool, double or errors; %x takes integers or text; %q takes text, errors, lists and
// durations; %v takes anything. In "%%%s", the %% consumes nothing, so %s still needs an argument.
TEST(FormatString, CheckerVerdicts) {
  struct Case {
    const char* format;
    Problem got, want;
  } cases[] = {
      {"plain", problemOf<false>("plain"), Problem::None},
      {"100%%", problemOf<false>("100%%"), Problem::None},
      {"%s %v %q %x", problemOf<false, std::string, int, const char*, std::string_view>("%s %v %q %x"), Problem::None},
      {"%d %d %d", problemOf<false, int, std::uint64_t, std::chrono::seconds>("%d %d %d"), Problem::None},
      {"%d optional", problemOf<false, std::optional<int>>("%d"), Problem::None},
      {"%x error", problemOf<false, base::Error>("%x"), Problem::None},
      {"%q list", problemOf<false, std::vector<std::string>>("%q"), Problem::None},
      {"%q duration", problemOf<false, base::Duration>("%q"), Problem::None},
      {"%v anything", problemOf<false, bool, double, base::Error>("%v%v%v"), Problem::None},
      {"%w error", problemOf<true, base::Error>("%w"), Problem::None},
      {"%s path", problemOf<false, std::filesystem::path>("%s"), Problem::None},
      // Wrong verbs.
      {"%d string", problemOf<false, std::string>("%d"), Problem::DNeedsInteger},
      {"%d char", problemOf<false, char>("%d"), Problem::DNeedsInteger},
      {"%d bool", problemOf<false, bool>("%d"), Problem::DNeedsInteger},
      {"%d double", problemOf<false, double>("%d"), Problem::DNeedsInteger},
      {"%d error", problemOf<false, base::Error>("%d"), Problem::DNeedsInteger},
      {"%d optional string", problemOf<false, std::optional<std::string>>("%d"), Problem::DNeedsInteger},
      {"%x bool", problemOf<false, bool>("%x"), Problem::XNeedsIntegerOrText},
      {"%x list", problemOf<false, std::vector<std::string>>("%x"), Problem::XNeedsIntegerOrText},
      {"%q int", problemOf<false, int>("%q"), Problem::QNeedsText},
      {"%q bool", problemOf<false, bool>("%q"), Problem::QNeedsText},
      {"%w in sprintf", problemOf<false, base::Error>("%w"), Problem::WOutsideErrorf},
      {"%w string", problemOf<true, std::string>("%w"), Problem::WNeedsError},
      // Verbs the formatter does not know, Go's flags and widths among them.
      {"%z", problemOf<false, int>("%z"), Problem::UnknownVerb},
      {"%5d", problemOf<false, int>("%5d"), Problem::UnknownVerb},
      {"%-s", problemOf<false, int>("%-s"), Problem::UnknownVerb},
      {"lone % at the end", problemOf<false>("50%"), Problem::LonePercent},
      // Counts; an argument a wrong verb took still counts.
      {"one missing", problemOf<false, int>("%d %d"), Problem::TooFewArguments},
      {"one extra", problemOf<false, int, int>("%d"), Problem::TooManyArguments},
      {"none wanted", problemOf<false, int>("no verbs"), Problem::TooManyArguments},
      {"%% takes none", problemOf<false>("%%%s"), Problem::TooFewArguments},
  };
  // Problem values are compared as ints so that a failure prints a number.
  for (const auto& c : cases) EXPECT_EQ(static_cast<int>(c.got), static_cast<int>(c.want)) << c.format;
}

// What the checker lets through prints without a "%!" marker: every verb against a value
// of every kind, through the unchecked formatter.
TEST(FormatString, AcceptedVerbsPrintWithoutMarkers) {
  using Kind = base::format_detail::Kind;
  struct Sample {
    Kind kind;
    // A value wrapped for the unchecked formatter, paired with the kind that the checker sees for
    // it.
    base::FmtArg value;
  } samples[] = {
      {Kind::String, base::FmtArg("text")},
      {Kind::Bool, base::FmtArg(true)},
      {Kind::Integer, base::FmtArg(-42)},
      {Kind::Integer, base::FmtArg(UINT64_MAX)},
      {Kind::Float, base::FmtArg(1.5)},
      {Kind::Duration, base::FmtArg(1500ms)},
      {Kind::Error, base::FmtArg(base::Error("boom"))},
      {Kind::List, base::FmtArg(std::vector<std::string>{"a", "b"})},
  };
  int accepted = 0;
  for (const auto& s : samples) {
    // Each sample is tried against all six verbs, and only the pairs the checker accepts are
    // printed. Wraps is true here, so %w on an error is among them.
    for (char verb : std::string_view("vsdqxw")) {
      std::string format = {'%', verb};
      const Kind kinds[] = {s.kind};
      if (base::format_detail::findProblem(format, kinds, true) != Problem::None) continue;
      ++accepted;
      // The unchecked formatter marks a mismatch with "%!", so finding none means the checker and
      // the formatter agree.
      std::string out = base::sprintfArgs(format, {s.value});
      EXPECT_EQ(out.find("%!"), std::string::npos) << format << " on kind " << static_cast<int>(s.kind) << ": " << out;
    }
  }
  // This guards against a checker that rejects almost everything, which would make the loop above
  // pass vacuously.
  EXPECT_GT(accepted, 8) << "the checker refuses nearly everything";
}

// Checked calls format exactly as before.
TEST(FormatString, CheckedCallsFormatAsBefore) {
  base::Error err("exit status 1");
  std::vector<std::string> list{"a b", "c"};
  std::optional<int> none;
  std::filesystem::path path = "/etc/kelvo";
  // Worked values: 1420 is 58c in hex. %v and %s print durations as 1m30s or 1.5s, while %d prints
  // nanoseconds, so 2ms gives 2000000. %x on a string hex-encodes its bytes, and an empty optional
  // prints <nil>.
  struct Case {
    std::string got, want;
  } cases[] = {
      {base::sprintf("no verbs"), "no verbs"},
      {base::sprintf("%s=%d (%x)", "mtu", 1420, 1420), "mtu=1420 (58c)"},
      {base::sprintf("%d %d %x", -7, std::uint64_t{18446744073709551615ULL}, -255),
       "-7 18446744073709551615 -ff"},
      {base::sprintf("%v|%s|%d", 90s, 1500ms, 2ms), "1m30s|1.5s|2000000"},
      {base::sprintf("%q %q", std::string_view("a\"b"), err), R"("a\"b" "exit status 1")"},
      {base::sprintf("%v %q", list, list), R"([a b c] ["a b" "c"])"},
      {base::sprintf("%v %v %v", true, 0.25, 'x'), "true 0.25 x"},
      {base::sprintf("%v/%d", none, std::optional<int>(3)), "<nil>/3"},
      {base::sprintf("%x", std::string("\x01\xff")), "01ff"},
      {base::sprintf("%s", path), "/etc/kelvo"},
      {base::sprintf("%d%%", 50), "50%"},
      {base::errorf("route add %s: %w", "10.0.0.1", err).message(), "route add 10.0.0.1: exit status 1"},
      {base::failf("x %v", err).error().message(), "x exit status 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // %w links the argument as cause(), while %v only copies its text.
  EXPECT_NE(base::errorf("add: %w", err).cause(), nullptr);
  EXPECT_EQ(base::errorf("add: %v", err).cause(), nullptr);
}

// Wrappers that forward a format keep it checked and print the same.
TEST(FormatString, LogfPrintsTheCheckedFormat) {
  std::string line;
  // The sink receives each finished log line. logf adds text before the message and a trailing
  // newline, hence ends_with.
  base::ScopedLogSink sink([&](std::string_view l) { line = l; });
  base::logf("connected after %v to %q (%d tries)", 1500ms, "vpn-1", 3);
  EXPECT_TRUE(line.ends_with("connected after 1.5s to \"vpn-1\" (3 tries)\n")) << line;
}

// A format known only at run time goes unchecked and prints the markers as before.
TEST(FormatString, RuntimeFormatIsUnchecked) {
  std::string format = "%d and %s";
  // Without the check, a mismatched verb prints %!d(x) and a missing argument prints %!s(MISSING).
  EXPECT_EQ(base::sprintf(base::runtimeFormat(format), "x"), "%!d(x) and %!s(MISSING)");
}

}  // namespace
