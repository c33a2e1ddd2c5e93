#include "freeturn/pins.h"
#include "freeturn/pins_internal.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/parse_int.h"
#include "base/runner.h"
#include "base/strings.h"
#include "base/tool_deadline.h"
#include "netjournal/journal.h"

namespace freeturn {

namespace {

constexpr auto kWatchdogPeriod = std::chrono::seconds(5);
constexpr const char* kSudo = "/usr/bin/sudo";
constexpr const char* kNoGateway = "no default gateway";

// The patterns of the client's and the routes script's output lines; group 1 is the address.
const RE2& addHostRe() {
  static const RE2 re(R"((?i)\badd\s+host\s+((?:\d{1,3}\.){3}\d{1,3})\b)");
  return re;
}
const RE2& turnServerRe() {
  static const RE2 re(R"(TURN server IP:\s*((?:\d{1,3}\.){3}\d{1,3}))");
  return re;
}
const RE2& relayedAddressRe() {
  static const RE2 re(R"(relayed-address=((?:\d{1,3}\.){3}\d{1,3}):\d+)");
  return re;
}
const RE2& turnURIRe() {
  static const RE2 re(R"((?i)turn:((?:\d{1,3}\.){3}\d{1,3}):\d+)");
  return re;
}
const RE2& prefixLineRe() {
  static const RE2 re(R"(^((?:\d{1,3}\.){3}\d{1,3}/\d{1,2})$)");
  return re;
}
const RE2& addressLineRe() {
  static const RE2 re(R"(^((?:\d{1,3}\.){3}\d{1,3})$)");
  return re;
}
const RE2& dnsArrowRe() {
  static const RE2 re(R"(->((?:\d{1,3}\.){3}\d{1,3}):53\b)");
  return re;
}
const RE2& dnsOnRe() {
  static const RE2 re(R"(\bon\s+((?:\d{1,3}\.){3}\d{1,3}):53\b)");
  return re;
}
const RE2& dnsServersRe() {
  static const RE2 re(R"((?i)(?:dns-servers?|using dns)[=:\s]+((?:\d{1,3}\.){3}\d{1,3}))");
  return re;
}

// Group 1 of the first match, or "".
std::string firstGroup(const RE2& re, std::string_view text) {
  std::string group;
  if (RE2::PartialMatch(text, re, &group)) return group;
  return "";
}

// Group 1 of every match, left to right. Matching from an offset keeps the text before it
// as context, so "\b" sees the real previous character.
std::vector<std::string> allGroups(const RE2& re, std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece groups[2];
  while (pos <= text.size() && re.Match(whole, pos, whole.size(), RE2::UNANCHORED, groups, 2)) {
    out.emplace_back(groups[1].data(), groups[1].size());
    std::size_t end = static_cast<std::size_t>(groups[0].data() - whole.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

// The line as the patterns see it: one trailing "\r" dropped, white space trimmed.
std::string cleanLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return base::trimSpace(line);
}

// A dotted IPv4 literal (four decimal parts, none above 255, no leading zeros).
std::optional<std::uint32_t> parseIPv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::string s(text);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string ipv4String(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) +
         "." + std::to_string(v & 0xFF);
}

bool isLoopback(std::uint32_t v) { return (v >> 24) == 127; }

// The address in dotted form when it may be pinned: IPv4, neither loopback nor 0.0.0.0.
std::string pinnableIPv4(std::string_view text) {
  auto v = parseIPv4(text);
  if (!v || isLoopback(*v) || *v == 0) return "";
  return ipv4String(*v);
}

// net.SplitHostPort: host and port at the last colon, brackets around an IPv6 host.
std::optional<std::string> splitHost(std::string_view hostport) {
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hostport.find('[', j) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', k) != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

// The "gateway:" and "interface:" lines of `route -n get`; the last of each wins.
struct RouteGet {
  std::string gateway;
  std::string iface;
};

RouteGet parseRouteGet(std::string_view output) {
  RouteGet out;
  for (const auto& raw : base::splitLines(output)) {
    std::string line = base::trimSpace(raw);
    if (base::hasPrefix(line, "gateway:")) out.gateway = base::trimSpace(line.substr(8));
    if (base::hasPrefix(line, "interface:")) out.iface = base::trimSpace(line.substr(10));
  }
  return out;
}

base::CommandResult runTool(std::string program, std::vector<std::string> args) {
  return base::runner().run(
      {.program = program, .args = std::move(args), .timeout = base::toolDeadline(program)});
}

base::CommandResult runSudo(const std::vector<std::string>& args) {
  std::vector<std::string> full{"-n"};
  full.insert(full.end(), args.begin(), args.end());
  return runTool(kSudo, std::move(full));
}

bool failedWithText(const base::CommandResult& r, std::string_view text) {
  return base::contains(base::toLowerASCII(r.output), text);
}

base::Error commandError(const base::CommandResult& r) {
  return r.error ? *r.error : base::Error("failed");
}

void appendUnique(std::vector<std::string>& list, const std::string& value) {
  if (value.empty() || std::ranges::find(list, value) != list.end()) return;
  list.push_back(value);
}

std::string darwinGatewayViaIPConfig();
base::Result<void> addDarwinHostRoute(std::string_view address, std::string_view gateway);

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

// ----- address rules -------------------------------------------------------------------

std::string hostIPFromAddr(std::string_view text) {
  std::string t = base::trimSpace(text);
  if (t.empty()) return "";
  std::string host = splitHost(t).value_or(t);
  host = base::trimRight(base::trimLeft(host, "[]"), "[]");
  return pinnableIPv4(host);
}

std::string normalizePinRemote(std::string_view text) {
  std::string t = base::trimSpace(text);
  if (t.empty()) return "";
  auto slash = t.find('/');
  if (slash == std::string::npos) return hostIPFromAddr(t);
  auto ip = parseIPv4(std::string_view(t).substr(0, slash));
  std::string len = t.substr(slash + 1);
  auto parsed = len.size() > 2 ? std::nullopt : base::parseInt<int>(len);
  if (!ip || !parsed || *parsed < 0 || *parsed > 32) return "";
  int bits = *parsed;
  // A host route to loopback or 0.0.0.0 would take the local listener or the default
  // route with it: such a /32 pins nothing.
  if (bits == 32) return pinnableIPv4(ipv4String(*ip));
  std::uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
  return ipv4String(*ip & mask) + "/" + std::to_string(bits);
}

std::string extractAddHostRemote(std::string_view line) {
  std::string group = firstGroup(addHostRe(), cleanLine(line));
  // 0.0.0.0 is ignored as everywhere else: its deletion at stop must never touch the
  // default route.
  return pinnableIPv4(group);
}

std::string extractPinnedRemote(std::string_view line) {
  std::string clean = cleanLine(line);
  if (std::string ip = extractAddHostRemote(clean); !ip.empty()) return ip;
  for (const RE2* re : {&turnServerRe(), &relayedAddressRe(), &turnURIRe(), &prefixLineRe()}) {
    if (std::string group = firstGroup(*re, clean); !group.empty()) return group;
  }
  std::string group = firstGroup(addressLineRe(), clean);
  if (auto v = parseIPv4(group); v && !isLoopback(*v)) return ipv4String(*v);
  return "";
}

std::vector<std::string> extractDNSRemotes(std::string_view line) {
  std::string clean = cleanLine(line);
  if (clean.empty()) return {};
  std::vector<std::string> found = allGroups(dnsArrowRe(), clean);
  for (auto& g : allGroups(dnsOnRe(), clean)) found.push_back(std::move(g));
  if (std::string g = firstGroup(dnsServersRe(), clean); !g.empty()) found.push_back(g);
  std::vector<std::string> out;
  for (const auto& g : found) appendUnique(out, pinnableIPv4(g));
  return out;
}

std::string gwOr(std::string_view gateway) { return gateway.empty() ? "(unknown)" : std::string(gateway); }

// ----- gateway discovery -----------------------------------------------------------------

std::string darwinPhysicalGateway() {
  auto r = runTool("route", {"-n", "get", "default"});
  if (r.ok()) {
    RouteGet got = parseRouteGet(r.output);
    if (!got.gateway.empty() && !base::hasPrefix(got.iface, "utun")) return got.gateway;
  }
  return darwinGatewayViaIPConfig();
}

namespace {

std::string darwinGatewayViaIPConfig() {
  auto list = runTool("ifconfig", {"-l"});
  if (!list.ok()) return "";
  for (const auto& name : base::fields(list.output)) {
    if (!base::hasPrefix(name, "en")) continue;
    auto r = runTool("ipconfig", {"getoption", name, "router"});
    if (!r.ok()) continue;
    std::string router = base::trimSpace(r.output);
    if (router.empty() || router.find(' ') != std::string::npos || base::split(router, ".").size() != 4) continue;
    base::logf("freeturn: LAN gateway via ipconfig %s → %s", name, router);
    return router;
  }
  return "";
}

}  // namespace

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

// ----- route commands --------------------------------------------------------------------

namespace {

base::Result<void> addDarwinHostRoute(std::string_view address, std::string_view gateway) {
  std::string host(address.substr(0, address.find('/')));
  std::string gw(gateway);
  (void)runTool("route", {"-n", "delete", "-host", host});
  std::vector<std::string> add{"-n", "add", "-host", host, gw};
  auto direct = runTool("route", add);
  if (direct.ok() || failedWithText(direct, "exists")) return {};
  std::vector<std::string> viaSudo{"route"};
  viaSudo.insert(viaSudo.end(), add.begin(), add.end());
  auto sudo = runSudo(viaSudo);
  if (sudo.ok() || failedWithText(sudo, "exists")) return {};
  return base::failf("%w — %s / sudo: %v — %s", commandError(direct), base::trimSpace(direct.output),
                     commandError(sudo), base::trimSpace(sudo.output));
}

}  // namespace

PinVerification verifyDarwinHostRoute(std::string_view address, std::string_view gateway) {
  std::string host(address.substr(0, address.find('/')));
  auto r = runTool("route", {"-n", "get", host});
  if (!r.ok()) {
    return {false, base::sprintf("route get %s: failed: %v — %s", host, commandError(r), base::trimSpace(r.output))};
  }
  RouteGet got = parseRouteGet(r.output);
  if (base::hasPrefix(got.iface, "utun")) {
    return {false, base::sprintf("route get %s: via utun (%s) — not LAN pin", host, got.iface)};
  }
  if (!gateway.empty() && !got.gateway.empty() && got.gateway != gateway) {
    return {false, base::sprintf("route get %s: gateway %s want %s (if %s)", host, got.gateway, gateway, got.iface)};
  }
  if (!got.gateway.empty() || !got.iface.empty()) {
    return {true, base::sprintf("route get %s: OK via %s (if %s)", host, gwOr(got.gateway), got.iface)};
  }
  return {false, base::sprintf("route get %s: no gateway/interface in output", host)};
}

bool deleteDarwinHostOrNetRoute(std::string_view target) {
  std::string t(target);
  std::vector<std::string> args{"-n", "delete", t.find('/') != std::string::npos ? "-net" : "-host", t};
  auto direct = runTool("route", args);
  if (direct.ok() || failedWithText(direct, "not in table")) {
    base::logf("freeturn: deleted pin route %s", t);
    return true;
  }
  std::vector<std::string> viaSudo{"route"};
  viaSudo.insert(viaSudo.end(), args.begin(), args.end());
  auto sudo = runSudo(viaSudo);
  if (sudo.ok() || failedWithText(sudo, "not in table")) {
    base::logf("freeturn: deleted pin route %s (sudo -n)", t);
    return true;
  }
  base::logf("freeturn: delete pin %s failed: %v — %s / sudo: %v — %s", t, commandError(direct),
             base::trimSpace(direct.output), commandError(sudo), base::trimSpace(sudo.output));
  return false;
}

// ----- the pin record --------------------------------------------------------------------

pinnedRoutes::pinnedRoutes(PinHooks h) : hooks_(std::move(h)) {}

void pinnedRoutes::setJournal(std::shared_ptr<netjournal::Journal> j) {
  std::lock_guard lock(mu);
  journal_ = std::move(j);
}

std::shared_ptr<netjournal::Journal> pinnedRoutes::currentJournal() {
  std::lock_guard lock(mu);
  return journal_;
}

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
    if (attempted.contains(ip)) return;
    attempted.insert(ip);
    peer = peerHost;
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
  if (auto j = currentJournal()) j->recordPin({ip, gw});
  auto added = addDarwinHostRoute(ip, gw);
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
  if (!hooks_.nativePinsEnabled || !hooks_.nativePinsEnabled()) return;
  for (const auto& dns : extractDNSRemotes(text)) {
    rememberDNSHost(dns);
    ensureHostPin(dns);
  }
  if (std::string ip = extractPinnedRemote(text); !ip.empty()) ensureHostPin(ip);
}

void pinnedRoutes::ReassertPins() {
  std::lock_guard serial(reassertMu_);
  std::string entry, gw;
  std::vector<std::string> list;
  {
    std::lock_guard lock(mu);
    if (gateway.empty()) {
      gwErr.reset();
      gwLogged = false;
    }
    attempted.clear();
    if (gateway.empty()) entry = resolveDarwinGatewayLocked();
    if (!gateway.empty()) dnsHosts.insert(gateway);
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

base::Result<void> pinnedRoutes::VerifyHostRoutes(bool nativePins, bool routesReady) {
  if (!nativePins) return {};
  std::string gw, peer;
  std::vector<std::string> fromScript, tracked;
  {
    std::lock_guard lock(mu);
    if (gateway.empty()) gateway = darwinPhysicalGateway();
    gw = gateway;
    fromScript.assign(fromAddHost.begin(), fromAddHost.end());
    tracked.assign(remotes.begin(), remotes.end());
    peer = peerHost;
  }
  std::vector<std::string> targets = !fromScript.empty() ? fromScript : tracked;
  if (targets.empty() && !peer.empty()) targets.push_back(peer);
  if (targets.empty()) {
    if (routesReady) {
      logEntry("host-route verify: OK (routes progress seen; no tracked IPs)");
      return {};
    }
    return base::fail(base::Error("host-route verify failed: no Darwin host pins tracked — refuse Connect"));
  }
  std::size_t ok = 0;
  for (const auto& ip : targets) {
    PinVerification check = verifyDarwinHostRoute(ip, gw);
    logEntry(check.text);
    if (check.verified) ++ok;
  }
  if (ok == 0 && !fromScript.empty()) {
    logEntry(base::sprintf("host-route verify: trusting %d routes-macos add host pin(s) (native get inconclusive)",
                           fromScript.size()));
    ok = fromScript.size();
  }
  if (ok == 0) {
    return base::fail(base::Error("host-route verify failed: no peer/TURN host route via LAN gateway — refuse Connect"));
  }
  logEntry(base::sprintf("host-route verify: %d pin(s) OK via %s", ok, gwOr(gw)));
  return {};
}

// ----- the pin watchdog ------------------------------------------------------------------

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

void pinnedRoutes::StopPinWatchdog() {
  std::optional<std::stop_source> cancel;
  {
    std::lock_guard lock(mu);
    cancel = std::move(watchCancel);
    watchCancel.reset();
  }
  if (cancel) cancel->request_stop();
}

// ----- stop ------------------------------------------------------------------------------

void pinnedRoutes::clearPinnedRoutes() {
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
    if (t.get_id() == std::this_thread::get_id()) {
      std::lock_guard lock(mu);
      watchdogs_.push_back(std::move(t));
      continue;
    }
    t.join();
  }
  if (list.empty()) return;
  logEntry(base::sprintf("clearing %d Darwin host pins", list.size()));
  auto j = currentJournal();
  for (const auto& target : list) {
    // A pin that could not be deleted stays written down for the emergency restore.
    if (deleteDarwinHostOrNetRoute(target) && j) j->forgetPin(target);
  }
}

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
