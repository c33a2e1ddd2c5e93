// DarwinNet's side of the network journal: route deletions cross out what they removed,
// and a journal is undone entry by entry (at start for one an ended process left, and in
// the emergency restore), keeping what could not be undone for the next try.
#include <unistd.h>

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

// The device went away with the process, and its addresses with it.
bool addressGone(const base::CommandResult& r) {
  return base::contains(r.output, "does not exist") || base::contains(r.output, "assign requested");
}

}  // namespace

void DarwinNet::forgetRouteText(std::string_view family, std::string_view dest) {
  std::string canon = canonicalRouteDest(family, dest);
  if (!canon.empty()) journal_->forgetRoute(family, canon);
}

void DarwinNet::clearDarwinSplitDefaultRoutes(bool promptAllowed) {
  for (const auto& d : wireguard::clearDarwinSplitDefaultRoutes(promptAllowed)) forgetRouteText(d.family, d.dest);
}

void DarwinNet::clearDarwinIfaceRoutes(std::string_view iface) {
  for (const auto& d : wireguard::clearDarwinIfaceRoutes(iface)) forgetRouteText(d.family, d.dest);
}

void DarwinNet::clearDarwinIfaceRoutesElevated(std::string_view iface) {
  for (const auto& d : wireguard::clearDarwinIfaceRoutesElevated(iface)) forgetRouteText(d.family, d.dest);
}

base::Result<void> DarwinNet::deleteDarwinRoute(std::string_view destination, std::string_view iface) {
  auto res = wireguard::deleteDarwinRoute(destination, iface);
  if (res) {
    if (auto d = parseRouteCIDR(destination)) journal_->forgetRoute(d->ip.v4 ? "inet" : "inet6", d->cidr);
  }
  return res;
}

std::optional<base::Error> DarwinNet::undoEntries(const netjournal::Record& rec, bool promptAllowed) {
  std::optional<base::Error> firstErr;
  auto fail = [&](base::Error e) {
    if (!firstErr) firstErr = std::move(e);
  };
  for (const auto& e : rec.dns) {
    bool dnsOK = restoreNetworksetupDNS(e.service, e.dns);
    bool searchOK = restoreNetworksetupSearch(e.service, e.search);
    if (dnsOK && searchOK) journal_->forgetDNS(e.service);
    else fail(base::errorf("restore DNS on %q failed", e.service));
  }
  for (const auto& r : rec.routes) {
    // By destination first; when that fails, bound to the interface it went on.
    auto res = deleteDarwinRouteRaw(r.family, r.dest, promptAllowed);
    if (!res && !r.iface.empty()) res = wireguard::deleteDarwinRoute(r.dest, r.iface);
    // Refused, but no longer in the table (the administrator batch took it): done.
    if (!res && darwinRouteListed(r.family, r.dest) == false) res = {};
    if (res) journal_->forgetRoute(r.family, r.dest);
    else fail(base::errorf("route delete %s: %w", r.dest, res.error()));
  }
  for (const auto& p : rec.pins) {
    auto res = deleteDarwinRouteRaw("inet", p.host, promptAllowed);
    if (!res && darwinRouteListed("inet", p.host) == false) res = {};
    if (res) journal_->forgetPin(p.host);
    else fail(base::errorf("pin delete %s: %w", p.host, res.error()));
  }
  for (const auto& a : rec.addresses) {
    auto r = base::runner().run({.program = "ifconfig", .args = {a.iface, a.family, a.address, "-alias"},
                                 .timeout = base::kToolDeadline});
    if (r.ok() || addressGone(r)) journal_->forgetAddress(a.iface, a.address);
    else fail(base::errorf("ifconfig %s %s %s -alias: %w — %s", a.iface, a.family, a.address, *r.error,
                           base::trimSpace(r.output)));
  }
  return firstErr;
}

base::Result<void> DarwinNet::undoJournal(bool promptAllowed) {
  netjournal::Record rec = journal_->snapshot();
  // The running proxy's pins stay: its Stop removes them.
  rec.pins.clear();
  if (auto err = undoEntries(rec, promptAllowed)) return base::fail(*err);
  return {};
}

void DarwinNet::replayLeftJournal(std::string_view when, bool promptAllowed) {
  netjournal::FileState file = journal_->readFile();
  std::string path = journal_->path();
  if (file.kind == netjournal::FileState::Missing) return;
  if (file.kind == netjournal::FileState::NotUnderstood) {
    base::logf("wireguard: network journal %s not understood (%s) — left alone, not replayed", path, file.reason);
    journal_->leaveFileAlone(file.reason);
    return;
  }
  const netjournal::Record& left = file.record;
  if (left.pid == ::getpid() && left.pidStart == netjournal::processStartTag(::getpid())) return;  // ours
  if (netjournal::writerAlive(left)) {
    base::logf("wireguard: network journal %s belongs to running process %d — not replayed", path, left.pid);
    journal_->leaveFileAlone("written by running process " + std::to_string(left.pid));
    return;
  }
  if (left.empty()) {
    journal_->adopt(left);  // nothing to undo: the file goes
    return;
  }
  base::logf("wireguard: replaying network journal of ended process %d (%s): %d DNS services, %d routes, %d pins, "
             "%d addresses",
             left.pid, when, left.dns.size(), left.routes.size(), left.pins.size(), left.addresses.size());
  // Ours from here on: a crash during the replay leaves it for the next start.
  journal_->adopt(left);
  if (left.defaultRoute && !left.defaultRoute->gateway.empty()) {
    std::lock_guard lock(mu);
    if (!st_.savedDefaultRoute) st_.savedDefaultRoute = darwinSavedDefault{left.defaultRoute->gateway, left.defaultRoute->iface};
  }

  // Only what the ended process left: this process's own entries (the running proxy's
  // pins) stay.
  std::optional<base::Error> err = undoEntries(left, promptAllowed);
  clearDarwinSplitDefaultRoutes(promptAllowed);
  auto ensured = ensureDarwinDefaultRoute(promptAllowed);
  if (!ensured && !err) err = ensured.error();
  if (err) {
    base::logf("wireguard: network journal replay (%s) incomplete: %v — the rest stays for the next try", when, *err);
  } else {
    base::logf("wireguard: network journal replay (%s) done", when);
  }
}

}  // namespace wireguard
