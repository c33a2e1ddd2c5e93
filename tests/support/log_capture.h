// Collects the standard log's lines, without their date-time prefix, while it lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/strings.h"

namespace testsupport {

class LogCapture {
 public:
  // The sink is declared after mu_ and lines_, so it is built after them and torn down before
  // them; a line can never arrive while the mutex or vector is missing, and the lock covers calls
  // from other threads.
  LogCapture()
      : sink_([this](std::string_view line) {
          std::lock_guard lock(mu_);
          std::string s(line);
          // Only lines longer than 20 characters lose their first 20, the width of the date-time
          // prefix; shorter lines are kept whole.
          if (s.size() > 20) s = s.substr(20);  // "2026/12/14 04:25:33 "
          lines_.push_back(base::trimRight(s, "\n"));
        }) {}
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  bool has(const std::string& line) {
    // has() and anyContains() search the copy that lines() returns, so the lock is not held while
    // comparing.
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }
  bool anyContains(const std::string& part) {
    for (const auto& l : lines()) {
      if (base::contains(l, part)) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  base::ScopedLogSink sink_;
};

}  // namespace testsupport
