// The tests' view of the application object's private parts.
#pragma once

#include <functional>
#include <mutex>
#include <stop_token>

#include "app/app.h"

namespace app {
// taskCount and setContext take the same mutexes App uses for tasks_ and ctx, so they can run
// while App's own threads are active.
struct AppTestAccess {
  static wireguard::Manager& wg(App& a) { return a.wg; }
  static freeturn::Manager& proxy(App& a) { return a.proxy; }
  static void spawn(App& a, std::function<void(std::stop_token)> task) { a.spawn(std::move(task)); }
  static std::size_t taskCount(App& a) {
    std::lock_guard lock(a.tasksMu_);
    return a.tasks_.size();
  }
  static void setContext(App& a, shell::Context* c) {
    std::lock_guard lock(a.ctxMu_);
    a.ctx = c;
  }
  static void quietUpdateCheck(App& a) { a.quietUpdateCheck(); }
  // Runs bootstrap on the calling thread with a default stop_token, which can never be stopped, so
  // the run goes to the end.
  static void runBootstrap(App& a) { a.runBootstrap(std::stop_token{}); }
  static base::Result<config::KelvoTurnConfig> applyRelayConfig(App& a, const std::string& service) {
    return a.applyKelvoTurnForService(service);
  }
  static wireguard::Status applyConnectFailure(App& a, const base::Error& err, bool fromCache,
                                               wireguard::TunnelMode mode) {
    return a.applyConnectFailure(err, fromCache, mode);
  }
};
}  // namespace app
