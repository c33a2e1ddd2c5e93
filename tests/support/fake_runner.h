// A scripted command runner for tests: records every command and answers with `handler`
// (default: success, no output). start() answers with `startHandler`, or runs the
// program for real when unset. Install it with base::ScopedRunner.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/runner.h"

namespace base {

class FakeRunner final : public Runner {
 public:
  std::function<CommandResult(const Command&)> handler;
  std::function<Result<std::unique_ptr<Process>>(const Command&, const StartOptions&)> startHandler;

  CommandResult run(const Command& cmd) override;
  Result<std::unique_ptr<Process>> start(const Command& cmd, const StartOptions& opts) override;
  std::vector<Command> calls();
  // Each call as a vector: program first, then the arguments.
  std::vector<std::vector<std::string>> vectors();
  void clear();

  static CommandResult success(std::string output = "");
  static CommandResult failure(int code, std::string output = "");

 private:
  std::mutex mu_;
  std::vector<Command> calls_;
};

}  // namespace base
