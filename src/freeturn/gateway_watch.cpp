// The gateway watch: while the proxy runs, the pins follow the LAN gateway.
#include "freeturn/pins.h"
#include "freeturn/pins_internal.h"

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "netjournal/journal.h"

namespace freeturn {

void pinnedRoutes::StartGatewayWatch() {
  std::lock_guard lock(watchMu_);
  if (gatewayWatch_.joinable()) return;
  gatewayWatch_ = std::jthread([this](std::stop_token stop) {
    base::Clock& clock = base::clock();
    while (clock.sleepFor(kGatewayPoll, stop) && !stop.stop_requested()) followGateway();
  });
}

void pinnedRoutes::StopGatewayWatch() {
  std::jthread watcher;
  {
    std::lock_guard lock(watchMu_);
    watcher = std::move(gatewayWatch_);
  }
  if (!watcher.joinable()) return;
  watcher.request_stop();
  if (watcher.get_id() == std::this_thread::get_id()) {
    // Stopped from its own look (a stop the pins' log set off): joined later.
    std::lock_guard lock(watchMu_);
    gatewayWatch_ = std::move(watcher);
    return;
  }
  watcher.join();
}

void pinnedRoutes::followGateway() {
  std::lock_guard serial(reassertMu_);
  std::string now = darwinPhysicalGateway();
  if (now.empty()) return;  // no network for now: the pins wait where they are
  std::string old;
  {
    std::lock_guard lock(mu);
    if (gateway == now) return;
    old = gateway;
    gateway = now;
    gwErr.reset();
    gwLogged = false;
    if (!old.empty()) {
      dnsHosts.erase(old);
      remotes.erase(old);
    }
  }
  if (old.empty()) {
    logEntry(base::sprintf("host-route gateway found: LAN %s — pinning", now));
    base::logf("freeturn: LAN gateway found %s", now);
  } else {
    logEntry(base::sprintf("host-route gateway changed %s → %s — moving the pins", old, now));
    base::logf("freeturn: LAN gateway changed %s → %s", old, now);
    // The old gateway's own pin has no place on the new network.
    if (deleteDarwinHostOrNetRoute(old)) {
      if (auto j = currentJournal()) j->forgetPin(old);
    }
  }
  // Every pin is deleted and added again through the new gateway.
  ReassertPins();
}
}  // namespace freeturn
