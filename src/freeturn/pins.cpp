// The pin record: the gateway snapshot, each address pinned once between re-assertions,
// the re-assertion itself and the clearing at stop.
#include "freeturn/pins.h"
#include "freeturn/pins_internal.h"

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "netjournal/journal.h"

namespace freeturn {

namespace {

constexpr const char* kNoGateway = "no default gateway";

}  // namespace

// Called with mu held. It either sets gateway and clears gwErr, or records kNoGateway and clears
// gateway. It returns the log text for the caller to write after unlocking, or "" on failure.
std::string pinnedRoutes::resolveDarwinGatewayLocked() {
  std::string gw = darwinPhysicalGateway();
  if (gw.empty()) {
    gwErr = base::Error(kNoGateway);
    gateway.clear();
    return "";
  }
  gateway = gw;
  gwErr.reset();
  base::logf("freeturn: Darwin gateway snapshot %s", gw);
  return base::sprintf("host-route gateway snapshot: LAN %s", gw);
}

pinnedRoutes::pinnedRoutes(PinHooks h) : hooks_(std::move(h)) {}

void pinnedRoutes::setJournal(std::shared_ptr<netjournal::Journal> j) {
  std::lock_guard lock(mu);
  journal_ = std::move(j);
}

std::shared_ptr<netjournal::Journal> pinnedRoutes::currentJournal() {
  std::lock_guard lock(mu);
  return journal_;
}

// The watchdogs are stopped and joined outside mu, because runPinWatchdog takes mu before it
// returns.
pinnedRoutes::~pinnedRoutes() {
  StopGatewayWatch();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu);
    if (watchCancel) watchCancel->request_stop();
    watchCancel.reset();
    threads = std::move(watchdogs_);
    watchdogs_.clear();
  }
  for (auto& t : threads) t.join();
}

// Without a log hook, entries are dropped.
void pinnedRoutes::logEntry(std::string_view text) {
  if (hooks_.log) hooks_.log(text);
}

void pinnedRoutes::logGatewayUnavailable(const base::Error& err) {
  logEntry(base::sprintf("host-route gateway unavailable: %v (pins skipped until reconnect)", err));
  base::logf("freeturn: gateway unavailable: %v", err);
}

void pinnedRoutes::SnapshotGateway() {
  std::string entry;
  std::optional<base::Error> err;
  {
    // A fresh snapshot: gwLogged is reset, so a failure now is reported again.
    std::lock_guard lock(mu);
    gateway.clear();
    gwErr.reset();
    gwLogged = false;
    entry = resolveDarwinGatewayLocked();
    err = gwErr;
  }
  if (!entry.empty()) {
    logEntry(entry);
  } else if (err) {
    logGatewayUnavailable(*err);
  }
}

void pinnedRoutes::pinPeerHost(std::string_view host) {
  std::string ip = hostIPFromAddr(host);
  if (ip.empty()) return;
  {
    std::lock_guard lock(mu);
    // The peer is recorded before it is pinned, so ensureHostPin sees ip == peer and does not
    // count the peer's own pin as routes-ready.
    peerHost = ip;
  }
  ensureHostPin(ip);
}

void pinnedRoutes::rememberDNSHost(std::string_view address) {
  std::string ip = normalizePinRemote(address);
  if (ip.empty()) return;
  std::lock_guard lock(mu);
  dnsHosts.insert(ip);
}

void pinnedRoutes::ensureHostPin(std::string_view address) {
  std::string ip = normalizePinRemote(address);
  if (ip.empty() || ip.find('/') != std::string::npos) return;
  std::string entry, gw, peer;
  std::optional<base::Error> missing;
  bool warn = false;
  {
    std::lock_guard lock(mu);
    // Each address is tried once until ReassertPins clears attempted. A duplicate line is a no-op.
    if (attempted.contains(ip)) return;
    attempted.insert(ip);
    peer = peerHost;
    // Once gwErr is set, no further lookup is made until SnapshotGateway or ReassertPins clears
    // it. Only the first miss is logged, through gwLogged.
    if (gateway.empty() && !gwErr) entry = resolveDarwinGatewayLocked();
    gw = gateway;
    if (gw.empty()) {
      missing = gwErr.value_or(base::Error(kNoGateway));
      warn = !gwLogged;
      gwLogged = true;
      remotes.insert(ip);
    }
  }
  if (!entry.empty()) logEntry(entry);
  if (gw.empty()) {
    // The address waits for the next re-assertion.
    if (warn) logGatewayUnavailable(*missing);
    return;
  }
  // The pin is written in the journal before the route command runs.
  if (auto j = currentJournal()) j->recordPin({ip, gw});
  auto added = addDarwinHostRoute(ip, gw);
  // A failed add keeps the address tracked, so the next re-assertion tries it again.
  if (!added) {
    logEntry(base::sprintf("pin %s via %s failed: %v", ip, gw, added.error()));
    std::lock_guard lock(mu);
    remotes.insert(ip);
    return;
  }
  PinVerification check = verifyDarwinHostRoute(ip, gw);
  logEntry(check.text);
  {
    // Tracked either way: a pin that does not verify is retried by the next re-assertion.
    std::lock_guard lock(mu);
    remotes.insert(ip);
  }
  if (!check.verified) {
    logEntry(base::sprintf("pin %s via %s claimed OK but route get verify FAILED", ip, gw));
    return;
  }
  logEntry(base::sprintf("pinned %s via LAN gateway %s — verified", ip, gw));
  base::logf("freeturn: pinned %s via %s", ip, gw);
  // Only a verified pin to an address other than the peer host marks the routes ready.
  if (ip != peer && hooks_.markRoutesReady) hooks_.markRoutesReady();
}

void pinnedRoutes::noteRouteLine(std::string_view text) {
  if (std::string ip = extractAddHostRemote(text); !ip.empty()) {
    // The routes script reports a route it added itself: tracked, never re-added here.
    std::string gw;
    {
      std::lock_guard lock(mu);
      if (gateway.empty()) gateway = darwinPhysicalGateway();
      gw = gateway;
      remotes.insert(ip);
      fromAddHost.insert(ip);
    }
    if (auto j = currentJournal()) j->recordPin({ip, gw});
    if (hooks_.markRoutesReady) hooks_.markRoutesReady();
    logEntry(base::sprintf("routes-macos pin applied: %s via %s", ip, gwOr(gw)));
    base::logf("freeturn: routes-macos add host %s (gw=%s)", ip, gwOr(gw));
    return;
  }
  // DNS and TURN addresses are pinned only when the nativePinsEnabled hook exists and returns
  // true.
  if (!hooks_.nativePinsEnabled || !hooks_.nativePinsEnabled()) return;
  for (const auto& dns : extractDNSRemotes(text)) {
    // DNS servers are also remembered in dnsHosts, so re-assertion and clearing cover them.
    rememberDNSHost(dns);
    ensureHostPin(dns);
  }
  if (std::string ip = extractPinnedRemote(text); !ip.empty()) ensureHostPin(ip);
}

void pinnedRoutes::ReassertPins() {
  // reassertMu_ lets only one re-assertion run at a time, whether it comes from the watchdog or
  // another caller.
  std::lock_guard serial(reassertMu_);
  std::string entry, gw;
  std::vector<std::string> list;
  {
    std::lock_guard lock(mu);
    // Without a snapshot, the error and the warning flag are reset, so this pass makes one fresh
    // lookup and may warn once more.
    if (gateway.empty()) {
      gwErr.reset();
      gwLogged = false;
    }
    // attempted is emptied, so every address in the list below goes through ensureHostPin again.
    attempted.clear();
    if (gateway.empty()) entry = resolveDarwinGatewayLocked();
    if (!gateway.empty()) dnsHosts.insert(gateway);
    // The order is peer host, then tracked remotes, then DNS hosts (the gateway now among them),
    // without duplicates or empty entries.
    appendUnique(list, peerHost);
    for (const auto& r : remotes) appendUnique(list, r);
    for (const auto& d : dnsHosts) appendUnique(list, d);
    gw = gateway;
  }
  if (!entry.empty()) logEntry(entry);
  if (gw.empty()) {
    logEntry("reassert pins: no LAN gateway snapshot — skipping");
    return;
  }
  logEntry(base::sprintf("reasserting %d Darwin host pin(s) via %s", list.size(), gw));
  for (const auto& ip : list) ensureHostPin(ip);
}

// ----- stop ------------------------------------------------------------------------------

void pinnedRoutes::clearPinnedRoutes() {
  // The record is emptied under the lock, so lines noted after this start from nothing; the
  // collected addresses are then deleted without the lock.
  StopGatewayWatch();
  std::optional<std::stop_source> cancel;
  std::vector<std::jthread> threads;
  std::vector<std::string> list;
  {
    std::lock_guard lock(mu);
    cancel = std::move(watchCancel);
    watchCancel.reset();
    threads = std::move(watchdogs_);
    watchdogs_.clear();
    for (const auto& r : remotes) appendUnique(list, r);
    for (const auto& d : dnsHosts) appendUnique(list, d);
    appendUnique(list, peerHost);
    remotes.clear();
    attempted.clear();
    fromAddHost.clear();
    dnsHosts.clear();
    peerHost.clear();
    gateway.clear();
    gwErr.reset();
    gwLogged = false;
  }
  if (cancel) cancel->request_stop();
  // A re-assertion the watchdog had under way ends before the routes go, so it cannot
  // add a pin behind the deletion that nothing would track.
  for (auto& t : threads) {
    // When clearing runs on a watchdog thread, that thread cannot join itself. Its jthread goes
    // back into watchdogs_ for the destructor to join.
    if (t.get_id() == std::this_thread::get_id()) {
      std::lock_guard lock(mu);
      watchdogs_.push_back(std::move(t));
      continue;
    }
    t.join();
  }
  // With nothing tracked, nothing is logged or deleted.
  if (list.empty()) return;
  logEntry(base::sprintf("clearing %d Darwin host pins", list.size()));
  auto j = currentJournal();
  for (const auto& target : list) {
    // A pin that could not be deleted stays written down for the emergency restore.
    if (deleteDarwinHostOrNetRoute(target) && j) j->forgetPin(target);
  }
}

// The same union clearPinnedRoutes deletes: remotes, then DNS hosts, then the peer host, without
// duplicates.
std::vector<std::string> pinnedRoutes::trackedRemotes() {
  std::lock_guard lock(mu);
  std::vector<std::string> list;
  for (const auto& r : remotes) appendUnique(list, r);
  for (const auto& d : dnsHosts) appendUnique(list, d);
  appendUnique(list, peerHost);
  return list;
}

std::string pinnedRoutes::gatewaySnapshot() {
  std::lock_guard lock(mu);
  return gateway;
}

}  // namespace freeturn
