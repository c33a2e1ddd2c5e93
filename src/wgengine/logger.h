// The engine's logger: one line per message on standard output, "ERROR: " or "DEBUG: ",
// the prefix (conventionally "(utun3) "), the date and time, then the message.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace wgengine {

enum class LogLevel { Silent = 0, Error = 1, Verbose = 2 };

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  Logger(LogLevel level, std::string prefix);
  // Lines go to `sink` instead of standard output (tests).
  Logger(LogLevel level, std::string prefix, Sink sink);

  template <class... A>
  void errorf(base::FormatString<A...> format, const A&... args) const {
    if (level_ >= LogLevel::Error) write("ERROR: ", base::sprintf(format, args...));
  }
  template <class... A>
  void verbosef(base::FormatString<A...> format, const A&... args) const {
    if (level_ >= LogLevel::Verbose) write("DEBUG: ", base::sprintf(format, args...));
  }
  LogLevel level() const { return level_; }

 private:
  void write(std::string_view tag, const std::string& message) const;
  LogLevel level_;
  std::string prefix_;
  Sink sink_;
};

}  // namespace wgengine
