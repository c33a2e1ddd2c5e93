// The relay configuration in force and the front end's hand controls of the proxy. The
// App is the only place that decides when a changed configuration restarts the proxy.
#include "app/app.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "freeturn/provision.h"

namespace app {

namespace {

// waitProxyStopped gives the proxy at most two seconds, checked every 50 ms. Its result is
// ignored, so callers go on even if the proxy still reports running.
constexpr auto kStopWait = std::chrono::seconds(2);
constexpr auto kStopPoll = std::chrono::milliseconds(50);

// A missing previous host counts as a change, so the first apply always restarts. An empty service
// never counts as a service change.
bool relayConfigChanged(const config::KelvoTurnConfig& prev, const std::string& prevSvc,
                        const config::KelvoTurnConfig& next, const std::string& service) {
  return prev.Host.empty() || prev.Host != next.Host || prev.Obf != next.Obf || prev.ObfKey != next.ObfKey ||
         !config::VKCallLinksEqual(prev, next) || prev.Transport != next.Transport || prev.Mode != next.Mode ||
         prev.LocalListenAddress != next.LocalListenAddress || prev.Threads != next.Threads ||
         (!service.empty() && service != prevSvc);
}

}  // namespace

// With a named service, a fresh fetch wins, then the cache, then the config already held for that
// same service, then the defaults tagged with the service name. With no service, the config in
// memory wins, then the cache, then an unnamed fetch, then the defaults under an empty name.
config::KelvoTurnConfig App::ensureKelvoTurnConfigForService(const std::string& rawService) {
  const std::string service = base::trimSpace(rawService);
  config::KelvoTurnConfig prev;
  std::string prevSvc;
  {
    std::lock_guard lock(mu);
    prev = kelvoturn;
    prevSvc = kelvoturnSvc;
  }
  auto store = [this](const config::KelvoTurnConfig& cfg, const std::string& svc) {
    std::lock_guard lock(mu);
    kelvoturn = cfg;
    kelvoturnSvc = svc;
    return cfg;
  };
  auto cached = [&]() -> std::optional<config::KelvoTurnConfig> {
    auto c = config::LoadCachedForService(service);
    if (c && c->found && !c->config.Host.empty()) return c->config;
    return std::nullopt;
  };

  if (!service.empty()) {
    auto fetched = config::FetchAndCacheForService(service);
    if (!fetched.error && !fetched.config.Host.empty()) return store(fetched.config, service);
    if (auto c = cached()) return store(*c, service);
    if (!prev.Host.empty() && prevSvc == service) return prev;
    config::KelvoTurnConfig fallback = config::defaultKelvoTurnConfig();
    fallback.ServiceName = service;
    return store(fallback, service);
  }

  // An empty service keeps whatever is in force, so starting by hand does not switch relays.
  if (!prev.Host.empty()) return prev;
  if (auto c = cached()) return store(*c, c->ServiceName);
  auto fetched = config::FetchAndCacheForService(service);
  if (!fetched.error) return store(fetched.config, fetched.config.ServiceName);
  if (auto c = cached()) return store(*c, c->ServiceName);
  return store(config::defaultKelvoTurnConfig(), "");
}

// prev is taken before ensureKelvoTurnConfigForService runs, because that call may already store
// the new config and the comparison would then see no change.
base::Result<config::KelvoTurnConfig> App::applyKelvoTurnForService(const std::string& service) {
  config::KelvoTurnConfig prev;
  std::string prevSvc;
  {
    std::lock_guard lock(mu);
    prev = kelvoturn;
    prevSvc = kelvoturnSvc;
  }
  config::KelvoTurnConfig cfg = ensureKelvoTurnConfigForService(service);
  // A running proxy with the same relay settings is left alone. Anything else is stopped, waited
  // for and started with cfg.
  if (!relayConfigChanged(prev, prevSvc, cfg, service) && proxy.Running()) return cfg;

  (void)proxy.Stop();
  waitProxyStopped();
  if (auto started = proxy.Start(cfg); !started) return base::fail(started.error());

  std::lock_guard lock(mu);
  kelvoturn = cfg;
  // On success the config is recorded again. With no requested service, the service named inside
  // the config is kept.
  kelvoturnSvc = !service.empty() ? service : cfg.ServiceName;
  return cfg;
}

void App::waitProxyStopped() {
  base::pollUntil([this] { return !proxy.Running(); }, kStopWait, kStopPoll);
}

// A failed step returns its own error. Otherwise the proxy's current status is returned as JSON.
base::Result<base::Json> App::proxyStatusOr(const base::Result<void>& step) {
  if (!step) return base::fail(step.error());
  return freeturn::toJson(proxy.Status());
}

base::Result<base::Json> App::StartFreeTurn() { return proxyStatusOr(proxy.Start(ensureKelvoTurnConfigForService(""))); }

base::Result<base::Json> App::StopFreeTurn() {
  (void)proxy.Stop();
  waitProxyStopped();
  return freeturn::toJson(proxy.Status());
}

base::Result<base::Json> App::RestartFreeTurn() {
  (void)proxy.Stop();
  waitProxyStopped();
  return StartFreeTurn();
}

// Both downloads are tried only after the proxy has stopped. Either failure returns early and
// wrapped, leaving the proxy stopped.
base::Result<base::Json> App::RedownloadFreeTurn() {
  (void)proxy.Stop();
  waitProxyStopped();
  if (auto script = freeturn::EnsureRoutesScript(true); !script) {
    return base::fail(base::errorf("routes download: %w", script.error()));
  }
  if (auto client = freeturn::EnsureClient(true); !client) {
    return base::fail(base::errorf("client download: %w", client.error()));
  }
  return StartFreeTurn();
}

base::Json App::GetFreeTurnStatus() { return freeturn::toJson(proxy.Status()); }
std::vector<std::string> App::GetProxyLogs() { return proxy.Logs(); }
std::string App::GetProxyLogPath() { return proxy.LogPath(); }
void App::ClearProxyLogs() { proxy.ClearLogs(); }

}  // namespace app
