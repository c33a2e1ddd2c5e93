// The one clock seam: every wait, poll, ticker and countdown asks clock(), so tests run
// minutes of protocol in milliseconds without touching a constant.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "base/time_types.h"

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() = 0;
  virtual SteadyTime steadyNow() = 0;
  // Sleeps for d; returns false early when stop is requested.
  virtual bool sleepFor(Duration d, std::stop_token stop = {}) = 0;
};

Clock& clock();

// Polls pred every `interval` until it holds (true) or `timeout` passes or stop is
// requested (false). pred is checked first, before any wait.
bool pollUntil(const std::function<bool()>& pred, Duration timeout, Duration interval,
               std::stop_token stop = {});

// Virtual time for tests. In auto-advance mode (the default) every sleep moves the clock
// forward at once; in manual mode sleepers wait until advance() passes their deadline.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(bool autoAdvance = true);
  SystemTime now() override;
  SteadyTime steadyNow() override;
  bool sleepFor(Duration d, std::stop_token stop = {}) override;
  void advance(Duration d);
  // Number of sleepers currently blocked (manual mode), for tests that step time.
  int sleepers();
  Duration elapsed();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool autoAdvance_;
  Duration elapsed_{0};
  SystemTime start_;
  int sleepers_ = 0;
};

// Installs a clock for the lifetime of the guard (tests).
class ScopedClock {
 public:
  explicit ScopedClock(Clock& c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace base
