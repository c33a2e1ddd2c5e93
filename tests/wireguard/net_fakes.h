// Test helpers for the macOS network code: a scripted runner that answers by command
// line, and a log capture.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/fake_runner.h"
#include "support/log_capture.h"
#include "base/runner.h"
#include "base/strings.h"

namespace wgtest {

// Answers each command by its joined vector ("route -n get default"); anything not
// scripted succeeds with no output. Installed as base::runner() for its lifetime.
class ScriptedRunner {
 public:
  ScriptedRunner() : scope_(fake_) {
    fake_.handler = [this](const base::Command& c) {
      std::string line = join(c);
      std::lock_guard lock(mu_);
      auto it = answers_.find(line);
      if (it == answers_.end()) return base::FakeRunner::success();
      auto& queue = it->second;
      auto r = queue.front();
      if (queue.size() > 1) queue.erase(queue.begin());
      return r;
    };
  }
  // Scripts the answers for one command line; the last one repeats.
  void on(const std::string& line, std::vector<base::CommandResult> results) {
    std::lock_guard lock(mu_);
    answers_[line] = std::move(results);
  }
  void on(const std::string& line, base::CommandResult result) { on(line, std::vector{std::move(result)}); }
  std::vector<std::vector<std::string>> vectors() { return fake_.vectors(); }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& c : fake_.calls()) out.push_back(join(c));
    return out;
  }
  void clear() { fake_.clear(); }

  static std::string join(const base::Command& c) {
    std::vector<std::string> v{c.program};
    v.insert(v.end(), c.args.begin(), c.args.end());
    return base::join(v, " ");
  }

 private:
  base::FakeRunner fake_;
  base::ScopedRunner scope_;
  std::mutex mu_;
  std::map<std::string, std::vector<base::CommandResult>> answers_;
};

using LogCapture = testsupport::LogCapture;

}  // namespace wgtest
