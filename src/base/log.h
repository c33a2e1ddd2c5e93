// The standard process log: standard error, each line prefixed with the local date and
// time ("2026/12/14 04:25:33 "), one line per call. Tests may capture it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace base {

void logLine(std::string_view message);

template <class... A>
void logf(FormatString<A...> format, const A&... args) {
  logLine(sprintf(format, args...));
}

// Replaces where log lines go (tests); the line passed already carries its prefix and
// ends with a newline. Restores the previous sink when it goes out of scope.
class ScopedLogSink {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit ScopedLogSink(Sink sink);
  ~ScopedLogSink();
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  Sink previous_;
};

// The "2026/12/14 04:25:33 " prefix for the current local time.
std::string logTimestamp();

}  // namespace base
