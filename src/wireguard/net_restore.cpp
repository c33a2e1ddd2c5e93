#include "wireguard/net_restore.h"

#include <set>

#include "base/log.h"
#include "base/runner.h"
#include "base/strings.h"
#include "osutil/elevation.h"
#include "wireguard/address.h"
#include "wireguard/net_dns.h"
#include "wireguard/net_routes.h"
#include "wireguard/status.h"

namespace wireguard {

namespace {

base::CommandResult run(const std::string& program, std::vector<std::string> args) {
  return base::runner().run({.program = program, .args = std::move(args)});
}

// The bounce found no service to renew: nothing was refused, so the ladder's end names
// the missing default rather than missing rights.
struct NoDHCPService {};

bool isUtun(std::string_view iface) { return base::hasPrefix(iface, "utun"); }

// A physical default with both halves known.
bool usableStrict(const darwinDefaultRoute& d) { return !d.Gateway.empty() && !d.Iface.empty() && !isUtun(d.Iface); }
// After a repair `route get` may leave the interface out; a gateway is enough then.
bool usableLenient(const darwinDefaultRoute& d) { return !d.Gateway.empty() && !isUtun(d.Iface); }

}  // namespace

darwinDefaultRoute parseDarwinDefaultRoute() {
  darwinDefaultRoute d;
  auto r = run("route", {"-n", "get", "default"});
  if (!r.ok()) return d;
  for (const auto& raw : base::splitLines(r.output)) {
    std::string line = base::trimSpace(raw);
    if (base::hasPrefix(line, "gateway:")) d.Gateway = base::trimSpace(line.substr(8));
    else if (base::hasPrefix(line, "interface:")) d.Iface = base::trimSpace(line.substr(10));
  }
  return d;
}

void snapshotDarwinDefaultRoute() {
  auto d = parseDarwinDefaultRoute();
  if (d.Gateway.empty() || d.Iface.empty()) {
    base::logf("wireguard: snapshot default: none found (gw=%q iface=%q)", d.Gateway, d.Iface);
    return;
  }
  if (isUtun(d.Iface)) {
    base::logf("wireguard: snapshot default: skipping utun default %s via %s", d.Gateway, d.Iface);
    return;
  }
  {
    std::lock_guard lock(darwinMu);
    darwinNet.savedDefaultRoute = darwinSavedDefault{d.Gateway, d.Iface};
  }
  base::logf("wireguard: snapshot default gateway=%s iface=%s", d.Gateway, d.Iface);
}

base::Result<void> addDarwinDefaultGateway(const std::string& gateway, bool promptAllowed) {
  base::logf("wireguard: route add default %s", gateway);
  std::vector<std::string> args{"-n", "add", "default", gateway};
  auto r = run("route", args);
  std::string out = base::trimSpace(r.output);
  if (r.ok() || base::contains(out, "exists")) return {};
  if (looksLikePrivilegeMsg(out) || looksLikePrivilegeError(r.error)) return runDarwinRouteElevated(args, promptAllowed);
  return base::failf("route add default %s: %w — %s", gateway, *r.error, out);
}

std::vector<darwinSavedDefault> discoverDarwinGateways() {
  std::vector<darwinSavedDefault> out;
  // The interfaces that are up, in the system's order.
  auto list = run("ifconfig", {"-l", "-u"});
  if (!list.ok()) return out;
  for (const auto& name : base::fields(list.output)) {
    if (!base::hasPrefix(name, "en")) continue;
    auto r = run("ipconfig", {"getoption", name, "router"});
    if (!r.ok()) continue;
    std::string gw = base::trimSpace(r.output);
    if (!parseIP(gw)) continue;
    out.push_back({gw, name});
    base::logf("wireguard: discovered gateway %s via ipconfig %s", gw, name);
  }
  return out;
}

base::Result<void> bounceDarwinDHCP() {
  auto list = run("networksetup", {"-listallnetworkservices"});
  if (!list.ok()) return base::failf("networksetup list: %w — %s", *list.error, base::trimSpace(list.output));
  bool matched = false;
  std::optional<base::Error> result;
  for (const auto& raw : base::splitLines(list.output)) {
    std::string svc = base::trimSpace(raw);
    if (svc.empty() || base::hasPrefix(svc, "An asterisk") || base::hasPrefix(svc, "*") ||
        base::contains(svc, "asterisk")) {
      continue;
    }
    std::string lower = base::toLowerASCII(svc);
    if (!base::contains(lower, "wi-fi") && !base::contains(lower, "wifi") && !base::contains(lower, "ethernet") &&
        !base::contains(lower, "usb")) {
      continue;
    }
    matched = true;
    base::logf("wireguard: networksetup -setdhcp %q", svc);
    auto r = run("networksetup", {"-setdhcp", svc});
    if (r.ok()) continue;
    result = base::errorf("setdhcp %s: %w — %s", svc, *r.error, base::trimSpace(r.output));
    // The service name is quoted for the shell and the whole command line again for the
    // AppleScript string, so no name can end either quoting.
    (void)run("/usr/bin/osascript", {"-e", darwinAdminScript("networksetup -setdhcp " + osutil::shellQuote(svc))});
  }
  if (!matched) {
    return base::fail(base::Error::withRecord(NoDHCPService{}, "no Wi-Fi/Ethernet service found for DHCP bounce"));
  }
  if (result) return base::fail(*result);
  return {};
}

base::Result<void> ensureDarwinDefaultRoute(bool promptAllowed) {
  auto d = parseDarwinDefaultRoute();
  if (usableStrict(d)) {
    base::logf("wireguard: default route ok after teardown (gw=%s iface=%s)", d.Gateway, d.Iface);
    return {};
  }
  if (isUtun(d.Iface)) {
    base::logf("wireguard: route get default still via utun (%s) — clearing split /1 halves (not deleting physical default)",
               d.Iface);
    clearDarwinSplitDefaultRoutes(promptAllowed);
    d = parseDarwinDefaultRoute();
    if (usableStrict(d)) {
      base::logf("wireguard: physical default visible after /1 clear (gw=%s iface=%s)", d.Gateway, d.Iface);
      return {};
    }
  } else {
    base::logf("wireguard: no usable IPv4 default after teardown — restoring");
  }

  std::vector<darwinSavedDefault> candidates;
  {
    std::lock_guard lock(darwinMu);
    if (darwinNet.savedDefaultRoute && !darwinNet.savedDefaultRoute->Gateway.empty()) {
      candidates.push_back(*darwinNet.savedDefaultRoute);
    }
  }
  for (auto& g : discoverDarwinGateways()) candidates.push_back(std::move(g));

  std::optional<base::Error> lastErr;
  std::set<std::string> tried;
  for (const auto& c : candidates) {
    if (c.Gateway.empty() || !tried.insert(c.Gateway + "|" + c.Iface).second) continue;
    auto added = addDarwinDefaultGateway(c.Gateway, promptAllowed);
    if (!added) {
      base::logf("wireguard: restore default via %s (%s): %v", c.Gateway, c.Iface, added.error());
      lastErr = added.error();
      continue;
    }
    clearDarwinSplitDefaultRoutes(promptAllowed);
    d = parseDarwinDefaultRoute();
    if (usableLenient(d)) {
      base::logf("wireguard: restored default gateway=%s iface=%s", d.Gateway, d.Iface);
      return {};
    }
  }

  auto bounced = bounceDarwinDHCP();
  if (!bounced) {
    base::logf("wireguard: DHCP bounce: %v", bounced.error());
    if (!lastErr && !bounced.error().is<NoDHCPService>()) lastErr = bounced.error();
  } else {
    clearDarwinSplitDefaultRoutes(promptAllowed);
    d = parseDarwinDefaultRoute();
    if (usableLenient(d)) {
      base::logf("wireguard: default restored after DHCP bounce (gw=%s iface=%s)", d.Gateway, d.Iface);
      return {};
    }
  }

  ToolError te{.Code = "wg_needs_admin", .NeedsAdmin = true};
  if (lastErr) {
    te.UserMessage = "Need admin rights to restore network. Click Emergency restore network and approve the password prompt.";
    te.Message = "failed to restore default route: " + lastErr->message();
    te.Detail = lastErr->message();
    return base::fail(te.toError(*lastErr));
  }
  te.UserMessage = "No default route after disconnect. Click Emergency restore network (may need admin password).";
  te.Message = "no usable default route after WireGuard teardown";
  return base::fail(te.toError());
}

base::Result<void> restoreDarwinNetwork(std::string_view iface, bool promptAllowed) {
  restoreDarwinDNS();
  clearDarwinSplitDefaultRoutes(promptAllowed);
  if (!iface.empty()) {
    if (promptAllowed) clearDarwinIfaceRoutesElevated(iface);
    else clearDarwinIfaceRoutes(iface);
  }
  auto res = ensureDarwinDefaultRoute(promptAllowed);
  if (!res) {
    {
      std::lock_guard lock(darwinMu);
      darwinNet.lastNetworkWarning = res.error().message();
    }
    base::logf("wireguard: restoreDarwinNetwork: %v", res.error());
    return res;
  }
  std::lock_guard lock(darwinMu);
  darwinNet.lastNetworkWarning.clear();
  return {};
}

base::Result<void> RestoreDarwinNetwork() {
  std::vector<std::string> routes;
  std::string iface;
  {
    std::lock_guard lock(darwinMu);
    routes = darwinNet.trackedRoutes;
    iface = darwinNet.trackedIface;
  }
  base::logf("wireguard: RestoreDarwinNetwork begin trackedIface=%q trackedRoutes=%v", iface, routes);
  for (const auto& r : routes) (void)deleteDarwinRoutePrompt(r, iface);
  clearDarwinSplitDefaultRoutes(true);
  if (!iface.empty()) clearDarwinIfaceRoutesElevated(iface);
  for (int i = 0; i <= 15; ++i) clearDarwinIfaceRoutesElevated(base::sprintf("utun%d", i));
  return restoreDarwinNetwork(iface, true);
}

std::string LastDarwinNetworkWarning() {
  std::lock_guard lock(darwinMu);
  return darwinNet.lastNetworkWarning;
}

}  // namespace wireguard
