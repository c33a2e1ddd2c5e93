// The tunnel interface on macOS: addresses, MTU, up, the routes for the peer's allowed
// IPs and the tunnel's DNS, applied with `ifconfig` and the route commands, rolled back
// when a step fails, and undone again on teardown. The operations are DarwinNet's
// (net_state.h).
#include "wireguard/net_iface_internal.h"

#include <algorithm>

#include "base/log.h"
#include "base/runner.h"
#include "base/strings.h"
#include "base/tool_deadline.h"
#include "wireguard/address.h"
#include "wireguard/net_dns.h"
#include "wireguard/net_routes.h"
#include "wireguard/net_state.h"

namespace wireguard {

namespace {

// effectiveDarwinMTU never returns more than this.
constexpr int kTurnPathMTU = 1200;

// The IPv4 default, written either way, or one of its two /1 halves. Any of these makes
// applyNetDarwin add the IPv6 reject routes.
bool carriesIPv4Default(const std::string& e) {
  return e == "0.0.0.0/0" || e == "0/0" || e == "0.0.0.0/1" || e == "128.0.0.0/1";
}

// Any of these entries makes applyNetDarwin clear leftover split-default and interface routes
// before applying, and clear the split defaults again on rollback.
bool isFullTunnelEntry(const std::string& e) {
  for (const char* f : {"0.0.0.0/0", "0/0", "0.0.0.0/1", "128.0.0.0/1", "::/0", "::/1", "8000::/1"}) {
    if (e == f) return true;
  }
  return false;
}

// IPv6 defaults are never installed: without IPv6 through the relay they would only
// black-hole IPv6 traffic.
bool isIPv6FullTunnelEntry(const std::string& e) { return e == "::/0" || e == "::/1" || e == "8000::/1"; }

base::CommandResult ifconfig(std::vector<std::string> args) {
  return base::runner().run({.program = "ifconfig", .args = std::move(args), .timeout = base::kToolDeadline});
}

}  // namespace

// Example: 0 or -5 becomes 1280; 1420 is logged and capped to 1200; 1000 stays 1000.
int effectiveDarwinMTU(int mtu) {
  if (mtu <= 0) mtu = 1280;
  if (mtu > kTurnPathMTU) {
    base::logf("wireguard: darwin/amd64: capping MTU %d → 1200 (TURN path MTU)", mtu);
    mtu = kTurnPathMTU;
  }
  return mtu;
}

base::Result<void> DarwinNet::applyNetConfig(std::string_view iface, const ParsedConf& conf) {
  // Checked before anything changes, so a config without addresses leaves the network untouched.
  if (conf.Addresses.empty()) return base::fail(base::Error("config has no Address= lines"));
  return applyNetDarwin(iface, conf);
}

// The steps run in order: snapshot the default route, clear old routes for a full tunnel, then add
// addresses, set the MTU, bring the interface up, add routes, add the IPv6 rejects, and apply DNS.
// Each change is journaled before it is made.
base::Result<void> DarwinNet::applyNetDarwin(std::string_view iface, const ParsedConf& conf) {
  const std::string name(iface);
  snapshotDarwinDefaultRoute();
  bool fullTunnel = std::ranges::any_of(conf.AllowedIPs, isFullTunnelEntry);
  if (fullTunnel) {
    clearDarwinSplitDefaultRoutes(false);
    if (!name.empty()) clearDarwinIfaceRoutes(name);
  }

  std::vector<std::string> added;
  auto apply = [&]() -> base::Result<void> {
    for (const auto& text : conf.Addresses) {
      // An address that does not normalise stops apply() with its error and triggers the rollback
      // below.
      auto addr = NormalizeAddress(text);
      if (!addr) return base::fail(addr.error());
      std::string ip = addr->ip.String();
      journal_->recordAddress({name, addr->ip.v4 ? "inet" : "inet6", ip});
      if (addr->ip.v4) {
        auto r = ifconfig({name, "inet", base::sprintf("%s/%d", ip, addr->prefix), ip, "alias"});
        if (!r.ok()) return base::failf("ifconfig inet: %w — %s", *r.error, base::trimSpace(r.output));
      } else {
        auto r = ifconfig({name, "inet6", ip, "alias"});
        if (!r.ok()) return base::failf("ifconfig inet6: %w — %s", *r.error, base::trimSpace(r.output));
      }
    }
    int mtu = effectiveDarwinMTU(conf.MTU);
    // A refused MTU is only logged, and the result of bringing the interface up is ignored;
    // neither stops the setup.
    if (auto r = ifconfig({name, "mtu", std::to_string(mtu)}); !r.ok()) {
      base::logf("wireguard: ifconfig mtu %d: %v — %s", mtu, *r.error, base::trimSpace(r.output));
    }
    (void)ifconfig({name, "up"});

    for (const auto& entry : conf.AllowedIPs) {
      if (isIPv6FullTunnelEntry(entry)) {
        base::logf("wireguard: darwin/amd64: skipping IPv6 full-tunnel route %s (avoid IPv6 blackhole)", entry);
        continue;
      }
      std::vector<std::string> routes{entry};
      // The default is split into two /1 halves. As more specific routes they win over the
      // existing default without deleting it.
      if (entry == "0.0.0.0/0" || entry == "0/0") routes = {"0.0.0.0/1", "128.0.0.0/1"};
      for (const auto& dest : routes) {
        if (auto parsed = parseRouteCIDR(dest)) {
          journal_->recordRoute({parsed->ip.v4 ? "inet" : "inet6", parsed->cidr, name});
        }
        // `added` holds only routes whose add succeeded, so the rollback deletes exactly those, in
        // reverse order.
        if (auto r = addDarwinRoute(dest, name); !r) return r;
        added.push_back(dest);
      }
    }

    // The tunnel carries IPv4 alone (IPv6 through it cannot work: the utun's MTU is
    // below IPv6's minimum), so IPv6 is refused rather than left to the physical
    // interface, where it would go around the tunnel.
    if (std::ranges::any_of(conf.AllowedIPs, carriesIPv4Default)) {
      for (const char* half : {"::/1", "8000::/1"}) {
        base::logf("wireguard: darwin/amd64: rejecting IPv6 %s while the tunnel carries IPv4 (no IPv6 leak)", half);
        // Reject routes are journaled with no interface because they are not tied to the tunnel.
        journal_->recordRoute({"inet6", half, ""});
        if (auto r = addDarwinRejectRoute(half); !r) return r;
        added.push_back(half);
      }
    }

    // DNS is the last step, and its failure does not fail the setup, because traffic already flows
    // through the routes.
    if (auto dns = applyDarwinDNS(conf.DNS); !dns) {
      base::logf("wireguard: darwin DNS apply: %v (continuing; routes are up)", dns.error());
    }
    return {};
  };

  auto result = apply();
  // Tracked state is stored only on success; clearNetDarwin reads it to know which routes and
  // interface to clear.
  if (result) {
    std::lock_guard lock(mu);
    st_.trackedRoutes = added;
    st_.trackedIface = name;
    return result;
  }
  base::logf("wireguard: darwin applyNetConfig failed; rolling back %d routes on %s", added.size(), name);
  // The rollback removes routes but not addresses. restoreDarwinDNS returns at once when no DNS
  // was saved.
  for (auto it = added.rbegin(); it != added.rend(); ++it) (void)deleteDarwinRoute(*it, name);
  if (fullTunnel) clearDarwinSplitDefaultRoutes(false);
  restoreDarwinDNS();
  (void)ensureDarwinDefaultRoute(false);
  return result;
}

// Without a config, only the full network restore runs.
base::Result<void> DarwinNet::clearNetConfig(std::string_view iface, const ParsedConf* conf) {
  if (conf) return clearNetDarwin(iface, *conf);
  return restoreDarwinNetwork(iface, false);
}

base::Result<void> DarwinNet::clearNetDarwin(std::string_view ifaceArg, const ParsedConf& conf) {
  base::logf("wireguard: clearNetDarwin begin iface=%q allowed=%v", ifaceArg, conf.AllowedIPs);
  std::string iface(ifaceArg);
  std::vector<std::string> tracked;
  {
    std::lock_guard lock(mu);
    tracked = st_.trackedRoutes;
    // An empty interface argument falls back to the interface recorded by the last successful
    // apply.
    if (iface.empty() && !st_.trackedIface.empty()) iface = st_.trackedIface;
  }
  // Results are ignored. A route may appear both in the tracked list and in the expanded allowed
  // IPs, so it can be deleted twice.
  for (const auto& r : tracked) (void)deleteDarwinRoute(r, iface);
  for (const auto& d : expandDarwinClearRoutes(conf.AllowedIPs)) (void)deleteDarwinRoute(d, iface);
  if (!iface.empty()) {
    clearDarwinIfaceRoutes(iface);
    removeDarwinAddrs(iface, &conf);
  }
  auto result = restoreDarwinNetwork(iface, false);
  {
    std::lock_guard lock(mu);
    st_.trackedRoutes.clear();
    st_.trackedIface.clear();
  }
  base::logf("wireguard: clearNetDarwin done iface=%q err=%v", iface,
             result ? std::optional<base::Error>() : std::optional<base::Error>(result.error()));
  return result;
}

void DarwinNet::removeDarwinAddrs(std::string_view iface, const ParsedConf* conf) {
  // Does nothing without both an interface and a config, because the addresses to remove come from
  // the config.
  if (iface.empty() || !conf) return;
  const std::string name(iface);
  for (const auto& text : conf->Addresses) {
    auto addr = NormalizeAddress(text);
    if (!addr) continue;
    std::string ip = addr->ip.String();
    const char* family = addr->ip.v4 ? "inet" : "inet6";
    base::logf("wireguard: ifconfig %s %s %s -alias", name, family, ip);
    auto r = ifconfig({name, family, ip, "-alias"});
    // Gone already (the device went with its addresses) counts as removed.
    if (r.ok() || base::contains(r.output, "does not exist") || base::contains(r.output, "assign requested")) {
      // Any other refusal keeps the journal entry, so a later replay can try again.
      journal_->forgetAddress(name, ip);
    }
  }
}

std::vector<std::string> expandDarwinClearRoutes(const std::vector<std::string>& allowedIPs) {
  std::vector<std::string> out;
  auto add = [&](const std::string& d) {
    if (!d.empty() && std::ranges::find(out, d) == out.end()) out.push_back(d);
  };
  for (const auto& e : allowedIPs) {
    if (e == "0.0.0.0/0" || e == "0/0") {
      add("0.0.0.0/1");
      add("128.0.0.0/1");
    } else if (e == "::/0") {
      add("::/1");
      add("8000::/1");
    } else {
      add(e);
    }
  }
  return out;
}

}  // namespace wireguard
