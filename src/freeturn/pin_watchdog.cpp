// The short-lived watchdog that re-asserts the pins while the tunnel settles.
#include "freeturn/pins.h"

#include <chrono>
#include <cstdint>

#include "base/clock.h"
#include "base/format.h"

namespace freeturn {

namespace {

constexpr auto kWatchdogPeriod = std::chrono::seconds(5);

// Go's Duration.Round(time.Second): halves away from zero.
base::Duration roundToSeconds(base::Duration d) {
  constexpr std::int64_t s = 1'000'000'000;
  std::int64_t ns = d.count();
  std::int64_t q = ns / s, r = ns % s;
  if (r < 0) r = -r;
  if (r * 2 >= s) q += ns < 0 ? -1 : 1;
  return base::Duration(q * s);
}

}  // namespace

void pinnedRoutes::StartPinWatchdog(base::Duration total) {
  if (total <= base::Duration::zero()) return;
  std::vector<std::jthread> finished;
  {
    std::lock_guard lock(mu);
    if (watchCancel) watchCancel->request_stop();
    watchCancel.reset();
    // Every earlier watchdog has ended or is stopping; join them outside the lock.
    finished = std::move(watchdogs_);
    watchdogs_.clear();
    std::stop_source stop;
    watchCancel = stop;
    watchdogs_.emplace_back([this, stop, total] { runPinWatchdog(stop, total); });
  }
  logEntry(base::sprintf("pin watchdog: reassert Darwin host pins every %s for %s",
                         base::formatDuration(roundToSeconds(kWatchdogPeriod)),
                         base::formatDuration(roundToSeconds(total))));
  for (auto& t : finished) t.join();
}

void pinnedRoutes::runPinWatchdog(std::stop_source stopSource, base::Duration total) {
  const std::stop_token stop = stopSource.get_token();
  base::Clock& clock = base::clock();
  const base::SteadyTime start = clock.steadyNow();
  const base::SteadyTime deadline = start + total;
  base::SteadyTime next = start + kWatchdogPeriod;
  for (long tick = 0;; ++tick) {
    base::SteadyTime now = clock.steadyNow();
    if (next > now && !clock.sleepFor(next - now, stop)) return;
    if (stop.stop_requested()) return;
    now = clock.steadyNow();
    // A tick that fell behind (a slow re-assertion) is not made up, as a ticker drops it.
    while (next <= now) next += kWatchdogPeriod;
    // The tick that reaches the deadline ends it: 25 s gives re-assertions at 5 s and 15 s.
    if (now >= deadline) break;
    if (tick == 0 || (tick + 1) % 3 == 0) ReassertPins();
  }
  logEntry("pin watchdog: done");
  {
    std::lock_guard lock(mu);
    // A newer watchdog may own the slot by now; only our own is cleared.
    if (watchCancel && *watchCancel == stopSource) watchCancel.reset();
  }
  stopSource.request_stop();
}

void pinnedRoutes::StopPinWatchdog() {
  std::optional<std::stop_source> cancel;
  {
    std::lock_guard lock(mu);
    cancel = std::move(watchCancel);
    watchCancel.reset();
  }
  if (cancel) cancel->request_stop();
}
}  // namespace freeturn
