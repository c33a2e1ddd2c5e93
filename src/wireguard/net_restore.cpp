// Default-route safety on macOS: remember the physical default route before a tunnel
// comes up, and after every teardown make sure a usable one exists again (split halves
// cleared, saved gateway, discovered gateways, DHCP renewal). Also the network restore
// that the teardown paths call, and its emergency variant; all of it is DarwinNet's
// (net_state.h).
#include "wireguard/net_restore_internal.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/runner.h"
#include "base/strings.h"
#include "base/tool_deadline.h"
#include "osutil/elevation.h"
#include "wireguard/address.h"
#include "wireguard/net_dns.h"
#include "wireguard/net_routes.h"
#include "wireguard/net_state.h"
#include "wireguard/status.h"

namespace wireguard {

namespace {

base::CommandResult run(const std::string& program, std::vector<std::string> args) {
  return base::runner().run({.program = program, .args = std::move(args), .timeout = base::toolDeadline(program)});
}

// The bounce found no service to renew: nothing was refused, so the ladder's end names
// the missing default rather than missing rights.
struct NoDHCPService {};

bool isUtun(std::string_view iface) { return base::hasPrefix(iface, "utun"); }

// A physical default with both halves known.
bool usableStrict(const DarwinDefaultRoute& d) { return !d.Gateway.empty() && !d.Iface.empty() && !isUtun(d.Iface); }
// After a repair `route get` may leave the interface out; a gateway is enough then.
bool usableLenient(const DarwinDefaultRoute& d) { return !d.Gateway.empty() && !isUtun(d.Iface); }

}  // namespace

DarwinDefaultRoute parseDarwinDefaultRoute() {
  DarwinDefaultRoute d;
  auto r = run("route", {"-n", "get", "default"});
  if (!r.ok()) return d;
  for (const auto& raw : base::splitLines(r.output)) {
    std::string line = base::trimSpace(raw);
    if (base::hasPrefix(line, "gateway:")) d.Gateway = base::trimSpace(line.substr(8));
    else if (base::hasPrefix(line, "interface:")) d.Iface = base::trimSpace(line.substr(10));
  }
  return d;
}

void DarwinNet::snapshotDarwinDefaultRoute() {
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
    std::lock_guard lock(mu);
    st_.savedDefaultRoute = darwinSavedDefault{d.Gateway, d.Iface};
  }
  journal_->setDefaultRoute({d.Gateway, d.Iface});
  base::logf("wireguard: snapshot default gateway=%s iface=%s", d.Gateway, d.Iface);
}

namespace {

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

}  // namespace

base::Result<void> bounceDarwinDHCP(bool promptAllowed) {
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
    // A renewal would turn an address set by hand into DHCP for good: only a service
    // that already uses DHCP is bounced.
    auto info = run("networksetup", {"-getinfo", svc});
    std::string first = base::trimSpace(base::splitLines(info.output).empty() ? "" : base::splitLines(info.output)[0]);
    if (!info.ok() || first != "DHCP Configuration") {
      base::logf("wireguard: DHCP bounce: skipping %q (%s)", svc, first.empty() ? "configuration unknown" : first);
      continue;
    }
    base::logf("wireguard: networksetup -setdhcp %q", svc);
    auto r = run("networksetup", {"-setdhcp", svc});
    if (r.ok()) continue;
    result = base::errorf("setdhcp %s: %w — %s", svc, *r.error, base::trimSpace(r.output));
    // The service name is quoted for the shell and the whole command line again for the
    // AppleScript string, so no name can end either quoting.
    if (promptAllowed) {
      (void)run("/usr/bin/osascript", {"-e", darwinAdminScript("networksetup -setdhcp " + osutil::shellQuote(svc))});
    }
  }
  if (!matched) {
    return base::fail(base::Error::withRecord(NoDHCPService{}, "no Wi-Fi/Ethernet service found for DHCP bounce"));
  }
  if (result) return base::fail(*result);
  return {};
}

base::Result<void> DarwinNet::ensureDarwinDefaultRoute(bool promptAllowed) {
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
    std::lock_guard lock(mu);
    if (st_.savedDefaultRoute && !st_.savedDefaultRoute->Gateway.empty()) {
      candidates.push_back(*st_.savedDefaultRoute);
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

  auto bounced = bounceDarwinDHCP(promptAllowed);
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

base::Result<void> DarwinNet::restoreDarwinNetwork(std::string_view iface, bool promptAllowed) {
  restoreDarwinDNS();
  clearDarwinSplitDefaultRoutes(promptAllowed);
  if (!iface.empty()) {
    if (promptAllowed) clearDarwinIfaceRoutesElevated(iface);
    else clearDarwinIfaceRoutes(iface);
  }
  auto res = ensureDarwinDefaultRoute(promptAllowed);
  if (!res) {
    {
      std::lock_guard lock(mu);
      st_.lastNetworkWarning = res.error().message();
    }
    base::logf("wireguard: restoreDarwinNetwork: %v", res.error());
    return res;
  }
  std::lock_guard lock(mu);
  st_.lastNetworkWarning.clear();
  return {};
}

base::Result<void> DarwinNet::RestoreDarwinNetwork() {
  std::vector<std::string> routes;
  std::string iface;
  {
    std::lock_guard lock(mu);
    routes = st_.trackedRoutes;
    iface = st_.trackedIface;
  }
  base::logf("wireguard: RestoreDarwinNetwork begin trackedIface=%q trackedRoutes=%v", iface, routes);
  // First without the administrator prompt (sudo -n is still tried): what needs it goes
  // into one batch afterwards, so the user is asked once, not once per command.
  auto pass = [&]() -> base::Result<void> {
    for (const auto& r : routes) {
      if (auto d = parseRouteCIDR(r); d && deleteDarwinRouteRaw(d->ip.v4 ? "inet" : "inet6", d->cidr, false)) {
        forgetRouteText(d->ip.v4 ? "inet" : "inet6", d->cidr);
      }
    }
    clearDarwinSplitDefaultRoutes(false);
    if (!iface.empty()) clearDarwinIfaceRoutes(iface);
    for (int i = 0; i <= 15; ++i) clearDarwinIfaceRoutes(base::sprintf("utun%d", i));
    auto restored = restoreDarwinNetwork(iface, false);
    // What the steps above did not reach (DNS of a service the restore could not set, a
    // route on an interface no longer tracked) is still in the journal.
    auto undone = undoJournal(false);
    if (!restored) return restored;
    return undone;
  };
  auto result = pass();
  if (result) return result;
  auto batch = adminBatch();
  if (batch.empty()) return result;
  base::logf("wireguard: emergency restore: one administrator prompt for %d commands", batch.size());
  // The batch's own status is the last command's; what it achieved shows in a second
  // pass, which no longer needs rights for what is done.
  if (auto prompted = runDarwinAdminBatch(batch); !prompted) {
    base::logf("wireguard: emergency restore prompt: %v", prompted.error());
  }
  return pass();
}

std::vector<std::vector<std::string>> DarwinNet::adminBatch() {
  std::vector<std::vector<std::string>> batch;
  netjournal::Record rec = journal_->snapshot();
  for (const auto& e : rec.dns) {
    for (const auto& [flag, value] : {std::pair{"-setdnsservers", e.dns}, std::pair{"-setsearchdomains", e.search}}) {
      std::vector<std::string> cmd{"networksetup", flag, e.service};
      for (auto& w : networksetupRestoreWords(value)) cmd.push_back(std::move(w));
      batch.push_back(std::move(cmd));
    }
  }
  for (const auto& r : rec.routes) batch.push_back({"route", "-n", "delete", "-" + r.family, r.dest});
  // Split halves left by anything (a tunnel of another run, the official tools); one
  // already gone only fails inside the batch.
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) {
    std::string family = base::contains(half, ":") ? "inet6" : "inet";
    if (std::ranges::none_of(rec.routes, [&](const netjournal::RouteEntry& r) { return r.dest == half; })) {
      batch.push_back({"route", "-n", "delete", "-" + family, half});
    }
  }
  auto d = parseDarwinDefaultRoute();
  if (d.Gateway.empty() || d.Iface.empty() || base::hasPrefix(d.Iface, "utun")) {
    std::string gw;
    {
      std::lock_guard lock(mu);
      if (st_.savedDefaultRoute) gw = st_.savedDefaultRoute->Gateway;
    }
    if (gw.empty() && rec.defaultRoute) gw = rec.defaultRoute->gateway;
    if (!gw.empty() && parseIP(gw)) batch.push_back({"route", "-n", "add", "default", gw});
  }
  return batch;
}

std::string DarwinNet::LastDarwinNetworkWarning() {
  std::lock_guard lock(mu);
  return st_.lastNetworkWarning;
}

}  // namespace wireguard
