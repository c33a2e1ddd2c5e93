/*
 * Gives the process one swappable clock for wall time, monotonic time and stoppable sleeps, plus
 * pollUntil built on it. ScopedClock swaps the atomic pointer for a test's lifetime. FakeClock
 * keeps a mutex-guarded elapsed offset that sleeps advance, either at once or when a test calls
 * advance.
 */
#include "base/clock.h"

#include <atomic>
#include <thread>

namespace base {

namespace {

class RealClock final : public Clock {
 public:
  SystemTime now() override { return std::chrono::system_clock::now(); }
  SteadyTime steadyNow() override { return std::chrono::steady_clock::now(); }
  // Without a stop source, this is a plain sleep. Otherwise the predicate never holds, so the wait
  // ends only at the timeout or on a stop request, and the latter returns false.
  bool sleepFor(Duration d, std::stop_token stop) override {
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(d);
      return true;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

RealClock realClock;
std::atomic<Clock*> current{&realClock};

}  // namespace

Clock& clock() { return *current.load(); }

bool pollUntil(const std::function<bool()>& pred, Duration timeout, Duration interval, std::stop_token stop) {
  SteadyTime deadline = clock().steadyNow() + timeout;
  for (;;) {
    if (pred()) return true;
    if (stop.stop_requested()) return false;
    SteadyTime now = clock().steadyNow();
    if (now >= deadline) return false;
    // The last wait is shortened so the loop wakes at the deadline, not an interval past it.
    Duration wait = std::min<Duration>(interval, deadline - now);
    if (!clock().sleepFor(wait, stop)) return false;
  }
}

FakeClock::FakeClock(bool autoAdvance)
    : autoAdvance_(autoAdvance), start_(std::chrono::system_clock::now()) {}

SystemTime FakeClock::now() {
  std::lock_guard lock(mu_);
  return start_ + std::chrono::duration_cast<SystemTime::duration>(elapsed_);
}

SteadyTime FakeClock::steadyNow() {
  std::lock_guard lock(mu_);
  // Steady time is a fixed base plus elapsed, so only sleeps and advance() move it.
  return SteadyTime{} + std::chrono::hours(1) + elapsed_;
}

bool FakeClock::sleepFor(Duration d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (stop.stop_requested()) return false;
  if (autoAdvance_) {
    elapsed_ += d;
    cv_.notify_all();
    lock.unlock();
    std::this_thread::yield();
    return !stop.stop_requested();
  }
  // In manual mode, the sleeper is counted until advance() carries elapsed past its deadline. A
  // stop request ends the wait early and returns false.
  Duration deadline = elapsed_ + d;
  ++sleepers_;
  cv_.notify_all();
  bool reached = cv_.wait(lock, stop, [&] { return elapsed_ >= deadline; });
  --sleepers_;
  return reached;
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  elapsed_ += d;
  cv_.notify_all();
}

int FakeClock::sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_;
}

Duration FakeClock::elapsed() {
  std::lock_guard lock(mu_);
  return elapsed_;
}

ScopedClock::ScopedClock(Clock& c) : previous_(current.exchange(&c)) {}
ScopedClock::~ScopedClock() { current.store(previous_); }

}  // namespace base
