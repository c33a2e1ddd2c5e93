// Go-style formatting: the verbs the program's messages use (%s %d %v %q %w %x %%),
// strconv-style quoting, durations ("1m30s", "500ms", "0s") and RFC 3339 times.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/format_string.h"
#include "base/time_types.h"

namespace base {

// Go's strconv.Quote: double quotes, backslash escapes, \xHH for bad bytes.
std::string quote(std::string_view s);
// Go's time.Duration.String.
std::string formatDuration(Duration d);
// RFC 3339 in UTC ("2026-12-14T05:05:30Z"), or with nanoseconds trimmed of trailing zeros.
std::string formatRFC3339(SystemTime t, bool fractional = false);
// The same in the local zone ("2026-12-14T08:05:30+03:00").
std::string formatRFC3339Local(SystemTime t, bool fractional = false);
// Parses both forms (any offset); nullopt when the text is not RFC 3339.
std::optional<SystemTime> parseRFC3339(std::string_view s);

// One formatting argument. Everything the messages print converts into one.
class FmtArg {
 public:
  using List = std::vector<std::string>;
  FmtArg(std::string_view s) : v_(std::string(s)) {}
  FmtArg(const std::string& s) : v_(s) {}
  FmtArg(const char* s) : v_(std::string(s ? s : "")) {}
  FmtArg(bool b) : v_(b) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>, int> = 0>
  FmtArg(I i) : v_(static_cast<std::int64_t>(i)) {
    if constexpr (std::is_unsigned_v<I>) {
      if (i > static_cast<I>(INT64_MAX)) v_ = static_cast<std::uint64_t>(i);
    }
  }
  FmtArg(char c) : v_(std::string(1, c)) {}
  FmtArg(double d) : v_(d) {}
  FmtArg(Duration d) : v_(d) {}
  template <class R, class P>
  FmtArg(std::chrono::duration<R, P> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  FmtArg(const Error& e) : v_(e) {}
  FmtArg(const std::vector<std::string>& l) : v_(l) {}
  template <class T>
  FmtArg(const std::optional<T>& o) : FmtArg(o ? FmtArg(*o) : FmtArg(std::string("<nil>"))) {}

  const Error* error() const { return std::get_if<Error>(&v_); }
  std::string plain() const;                 // %v and %s
  std::string quoted() const;                // %q
  std::optional<std::string> decimal() const;  // %d
  std::string hex() const;                   // %x

 private:
  std::variant<std::string, bool, std::int64_t, std::uint64_t, double, Duration, Error, List> v_;
};

// Formats like Go's fmt.Sprintf for the verbs above. A verb with no argument left prints
// "%!v(MISSING)"; a wrong verb for its argument "%!d(string=x)", as Go does. sprintf and
// the others check their literal formats while compiling (base/format_string.h), so only
// a runtimeFormat can still print those.
std::string sprintfArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string sprintf(FormatString<A...> format, const A&... args) {
  return sprintfArgs(format.get(), std::vector<FmtArg>{FmtArg(args)...});
}

// Like Go's fmt.Errorf: the text as sprintf makes it, and the first %w argument wrapped.
Error errorfArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
Error errorf(ErrorFormatString<A...> format, const A&... args) {
  return errorfArgs(format.get(), std::vector<FmtArg>{FmtArg(args)...});
}

// return base::failf("route add %s: %w — %s", dest, err, out);
template <class... A>
std::unexpected<Error> failf(ErrorFormatString<A...> format, const A&... args) {
  return fail(errorf(format, args...));
}

}  // namespace base
