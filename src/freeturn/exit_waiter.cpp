// The exit waiter: reaps the child and records how it ended, with its last output.
#include "freeturn/manager.h"

#include "base/clock.h"
#include "base/format.h"
#include "base/strings.h"

namespace freeturn {

namespace {

using namespace std::chrono_literals;

constexpr int kExitTailEntries = 8;
constexpr base::Duration kExitSettle = 50ms;

}  // namespace

int exitCodeOf(const base::ExitStatus& st) {
  if (st.ok()) return 0;
  if (st.signal != 0) return -1;
  return st.code;
}

void Manager::wait(const std::shared_ptr<base::Process>& child, std::stop_token pumpDone) {
  base::ExitStatus st = child->wait();
  int code = exitCodeOf(st);
  std::optional<base::Error> waitErr;
  if (!st.ok()) waitErr = base::exitError(st);

  // Gives the pump up to 50 ms to read what the child printed last (less when the output
  // has already ended).
  base::clock().sleepFor(kExitSettle, pumpDone);
  std::string tail = recentLogTail(kExitTailEntries);

  bool stopped;
  {
    std::lock_guard lock(mu);
    stopped = state == ProxyState::Stopped;
    running = false;
    if (cmd == child) cmd.reset();
    if (!stopped) {
      state = ProxyState::Error;
      lastError = waitErr ? base::sprintf("process exited with code %d: %v", code, *waitErr)
                          : base::sprintf("process exited unexpectedly (code %d)", code);
      if (!tail.empty()) lastError += "\n--- last output ---\n" + tail;
    }
  }

  if (stopped) {
    appendLog("process stopped");
    return;
  }
  if (waitErr) appendLog(base::sprintf("process exited: code=%d err=%v", code, *waitErr));
  else appendLog(base::sprintf("process exited cleanly (code=%d)", code));
  if (!tail.empty()) {
    appendLog("--- last output before exit ---");
    for (const auto& line : base::split(tail, "\n")) appendLog(line);
  }
}
}  // namespace freeturn
