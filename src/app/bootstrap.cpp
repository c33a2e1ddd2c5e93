// The start-up sequence: everything a connect needs is prepared before the user asks for
// it, and every step reaches the start-up screen as a "bootstrap" event. No failure stops
// the sequence; each is published and the next step runs.
#include <unistd.h>

#include <cmath>

#include "app/app.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "freeturn/provision.h"
#include "workdir/workdir.h"

namespace app {

namespace {

constexpr auto kBootListenWait = std::chrono::seconds(12);
constexpr auto kCountdown = std::chrono::seconds(2);
constexpr auto kCountdownTick = std::chrono::milliseconds(250);

// "Initializing… 2s": the time left plus half a second, rounded as printf's %.0f does.
std::string countdownMessage(base::Duration left) {
  double secs = std::chrono::duration<double>(left).count() + 0.5;
  return "Initializing… " + std::to_string(static_cast<long long>(std::nearbyint(secs))) + "s";
}

}  // namespace

void App::setBoot(const std::string& phase, const std::string& message, const std::string& error, bool ready) {
  BootstrapStatus copy;
  {
    std::lock_guard lock(mu);
    boot.Phase = phase;
    boot.Message = message;
    boot.Error = error;
    boot.Ready = ready;
    boot.ProxyRunning = proxy.Running();
    copy = boot;
  }
  emit("bootstrap", toJson(copy));
}

BootstrapStatus App::GetBootstrapStatus() {
  std::lock_guard lock(mu);
  boot.ProxyRunning = proxy.Running();
  return boot;
}

void App::RetryBootstrap() {
  (void)proxy.Stop();
  spawn([this](std::stop_token stop) { runBootstrap(stop); });
}

void App::runBootstrap(std::stop_token stop) {
  // What a process killed while connected left on the machine (DNS on the tunnel's
  // servers, host pins, split defaults) is put back before anything else runs.
  wg.ReplayNetworkJournal();
  {
    auto dir = workdir::Path();
    std::lock_guard lock(mu);
    boot.WorkDir = dir ? *dir : "";
  }
  if (::geteuid() != 0) {
    setBoot("elevate", "Administrator / root rights recommended…", "not elevated");
    base::logf("app: process is not elevated — routes and WireGuard may fail");
  } else {
    base::logf("app: elevated=true");
  }

  setBoot("config", "Fetching Kelvo-Vodo configuration…");
  auto fetched = config::FetchAndCacheForService("");
  config::KelvoTurnConfig cfg = fetched.config;
  std::string source = "remote";
  if (!fetched.error) {
    setBoot("config", "Configuration updated from server");
  } else {
    auto cached = config::LoadCached();
    if (cached && cached->found) {
      cfg = cached->config;
      source = "cache";
    } else {
      source = "default";
    }
    setBoot("config", "Using local config (remote fetch failed)", fetched.error->message());
  }
  {
    std::lock_guard lock(mu);
    kelvoturn = cfg;
    boot.ConfigFrom = source;
  }

  setBoot("download", "Ensuring routes script…");
  if (auto script = freeturn::EnsureRoutesScript(false); !script) {
    setBoot("download", "Routes script unavailable (offline, no cache)", script.error().message());
    base::logf("app: routes script ensure failed (continuing): %v", script.error());
  }
  setBoot("download", "Ensuring Kelvo Vodo tunnel client…");
  if (auto client = freeturn::EnsureClient(false); !client) {
    setBoot("download", "Kelvo Vodo tunnel client unavailable (offline, no cache)", client.error().message());
    base::logf("app: free-turn client ensure failed (continuing): %v", client.error());
  }

  setBoot("proxy", "Starting Kelvo Vodo tunnel…");
  if (auto started = proxy.Start(cfg); !started) {
    setBoot("error", "Failed to start proxy", started.error().message());
  } else {
    setBoot("settle", "Waiting for Kelvo Vodo tunnel listen and routes…");
    if (auto listening = proxy.WaitListen(kBootListenWait); !listening) {
      setBoot("settle", "Kelvo Vodo tunnel / routes not ready yet", listening.error().message());
    }
  }

  setBoot("settle", "Initializing…");
  base::Clock& clock = base::clock();
  const base::SteadyTime deadline = clock.steadyNow() + kCountdown;
  for (base::SteadyTime now = clock.steadyNow(); now < deadline; now = clock.steadyNow()) {
    setBoot("settle", countdownMessage(deadline - now));
    if (!clock.sleepFor(kCountdownTick, stop)) return;
  }

  {
    std::lock_guard lock(mu);
    bootDone = true;
  }
  setBoot("ready", "Ready", "", true);
  spawn([this](std::stop_token) { quietUpdateCheck(); });

  spawn([this](std::stop_token s) { metaHeartbeatLoop(s); });
}

}  // namespace app
