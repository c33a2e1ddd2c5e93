// Runs a function when the scope ends, unless dismissed: cleanup that every return path
// of a function needs.
//
//   posix_spawnattr_init(&attr);
//   base::ScopeGuard destroyAttr([&] { posix_spawnattr_destroy(&attr); });
#pragma once

#include <utility>

namespace base {

template <class F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F cleanup) : cleanup_(std::move(cleanup)) {}
  ~ScopeGuard() {
    if (active_) cleanup_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  // The cleanup will not run.
  void dismiss() { active_ = false; }

 private:
  F cleanup_;
  bool active_ = true;
};

}  // namespace base
