/*
 * Records every command a test hands to the runner, under one mutex, then answers it: run() with
 * `handler` or an empty success, start() with `startHandler` or the system runner. calls() and
 * vectors() return copies of the record, and success() and failure() build canned results.
 */
#include "support/fake_runner.h"

#include <utility>

namespace base {

CommandResult FakeRunner::run(const Command& cmd) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(cmd);
  }
  return handler ? handler(cmd) : success();
}

Result<std::unique_ptr<Process>> FakeRunner::start(const Command& cmd, const StartOptions& opts) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(cmd);
  }
  if (startHandler) return startHandler(cmd, opts);
  return systemRunner().start(cmd, opts);
}

std::vector<Command> FakeRunner::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::vector<std::string>> FakeRunner::vectors() {
  std::vector<std::vector<std::string>> out;
  // calls() copies the record under the lock, so this loop works on a snapshot without holding
  // mu_.
  for (const auto& c : calls()) {
    std::vector<std::string> v{c.program};
    v.insert(v.end(), c.args.begin(), c.args.end());
    out.push_back(std::move(v));
  }
  return out;
}

void FakeRunner::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

CommandResult FakeRunner::success(std::string output) {
  CommandResult r;
  r.output = std::move(output);
  return r;
}

CommandResult FakeRunner::failure(int code, std::string output) {
  CommandResult r;
  r.output = std::move(output);
  r.status.code = code;
  // The error comes from the status, so failure(2, "x") reports exit code 2 with output "x".
  r.error = exitError(r.status);
  return r;
}

}  // namespace base
