/*
 * Drives the networksetup tool to list network services and to read, set and restore each
 * service's DNS servers and search domains. applyDarwinDNS keeps only entries that parse as IP
 * addresses. It saves each readable service's old values in memory and in the journal, then
 * overwrites them. restoreDarwinDNS takes the saved maps under the lock, prefers the values the
 * journal recorded first, writes them back, and forgets a journal entry only once both settings
 * are restored. networksetupRead folds networksetup's "there are none" messages into "Empty", and
 * networksetupRestoreWords turns that back into the word networksetup takes to clear a setting.
 */
#include "wireguard/net_dns.h"
#include "wireguard/net_dns_internal.h"

#include <map>

#include "base/log.h"
#include "base/runner.h"
#include "base/strings.h"
#include "base/tool_deadline.h"
#include "wireguard/address.h"
#include "wireguard/net_state.h"

namespace wireguard {

namespace {

// Every call is bounded by base::kToolDeadline through the shared runner.
base::CommandResult networksetup(std::vector<std::string> args) {
  return base::runner().run({.program = "networksetup", .args = std::move(args), .timeout = base::kToolDeadline});
}

}  // namespace

std::vector<std::string> networksetupRestoreWords(const std::string& saved) {
  if (saved.empty() || base::equalFoldASCII(saved, "Empty") || base::contains(saved, "aren't any")) return {"Empty"};
  return base::fields(saved);
}

// A tool failure gives an empty list. The header line and the entries networksetup marks with a
// leading asterisk as disabled are skipped.
std::vector<std::string> listDarwinNetworkServices() {
  auto r = networksetup({"-listallnetworkservices"});
  if (!r.ok()) return {};
  std::vector<std::string> out;
  for (const auto& raw : base::splitLines(r.output)) {
    std::string line = base::trimSpace(raw);
    if (line.empty() || base::hasPrefix(line, "An asterisk") || base::hasPrefix(line, "*")) continue;
    out.push_back(line);
  }
  return out;
}

// A failed read becomes "Empty", so callers cannot tell it apart from a service with no servers.
std::string networksetupGet(const std::string& service, const std::string& flag) {
  return networksetupRead(service, flag).value_or("Empty");
}

// Output without a space is returned as it is, including a newline-separated server list. Text
// with spaces is "Empty" only when it contains "aren't any" or "are not" in any case; any other
// text comes back unchanged.
std::optional<std::string> networksetupRead(const std::string& service, const std::string& flag) {
  auto r = networksetup({flag, service});
  if (!r.ok()) return std::nullopt;
  std::string out = base::trimSpace(r.output);
  if (out.find(' ') == std::string::npos) return out;
  std::string lower = base::toLowerASCII(out);
  if (base::contains(lower, "aren't any") || base::contains(lower, "are not")) return "Empty";
  return out;
}

base::Result<void> DarwinNet::applyDarwinDNS(const std::vector<std::string>& entries) {
  std::vector<std::string> servers;
  for (const auto& e : entries) {
    std::string s = base::trimSpace(e);
    if (parseIP(s)) servers.push_back(s);
  }
  // Non-IP entries are dropped, for example a search domain listed under DNS=. With no servers
  // left, nothing is read, saved or changed, and the call succeeds.
  if (servers.empty()) return {};
  auto services = listDarwinNetworkServices();
  if (services.empty()) return base::fail(base::Error("no networksetup services"));

  std::map<std::string, std::string> dns, search;
  std::optional<base::Error> firstError;
  for (const auto& svc : services) {
    // What cannot be read cannot be put back: such a service keeps its own DNS rather
    // than lose it to "Empty" at the restore.
    auto readDNS = networksetupRead(svc, "-getdnsservers");
    // The search domains are read only when the DNS read worked, since both are needed to restore
    // the service.
    auto readSearch = readDNS ? networksetupRead(svc, "-getsearchdomains") : std::nullopt;
    if (!readDNS || !readSearch) {
      base::logf("wireguard: DNS of %q not readable — left as it is", svc);
      continue;
    }
    dns[svc] = *readDNS;
    search[svc] = *readSearch;
    // Written down before the change, so a crash from here on still puts it back.
    journal_->recordDNS({svc, dns[svc], search[svc]});
    std::vector<std::string> args{"-setdnsservers", svc};
    args.insert(args.end(), servers.begin(), servers.end());
    auto r = networksetup(args);
    if (!r.ok()) {
      std::string out = base::trimSpace(r.output);
      base::logf("wireguard: networksetup -setdnsservers %q: %v — %s", svc, *r.error, out);
      // Only the first failure is returned. The loop goes on, so the other services still get the
      // tunnel's DNS.
      if (!firstError) firstError = base::errorf("setdnsservers %s: %w — %s", svc, *r.error, out);
      continue;
    }
    base::logf("wireguard: DNS %v applied on %q (was %q)", servers, svc, dns[svc]);
  }
  {
    // The saved maps replace any earlier ones, even when some sets failed. Every service whose
    // values were read is therefore restored later, including one whose set was refused.
    std::lock_guard lock(mu);
    st_.savedDNS = std::move(dns);
    st_.savedSearch = std::move(search);
    st_.dnsSaved = true;
  }
  if (firstError) return base::fail(*firstError);
  return {};
}

void DarwinNet::restoreDarwinDNS() {
  std::map<std::string, std::string> dns, search;
  bool saved;
  {
    std::lock_guard lock(mu);
    // The state is taken and cleared under the lock, so a second restore finds nothing. The slow
    // networksetup calls then run outside the lock.
    dns = std::exchange(st_.savedDNS, {});
    search = std::exchange(st_.savedSearch, {});
    saved = std::exchange(st_.dnsSaved, false);
  }
  if (!saved || dns.empty()) return;
  // The journal keeps the first value saved for a service: after a second apply without
  // a restore in between, memory holds the tunnel's own servers and the journal the real
  // ones.
  for (const auto& e : journal_->snapshot().dns) {
    // Only services held in memory take the journal's values; journal entries for other services
    // stay in the journal.
    if (auto it = dns.find(e.service); it != dns.end()) {
      it->second = e.dns;
      search[e.service] = e.search;
    }
  }
  for (const auto& [svc, value] : dns) {
    bool restored = restoreNetworksetupDNS(svc, value);
    // The search restore is evaluated before `&& restored`, so it runs even when the DNS restore
    // failed.
    if (auto it = search.find(svc); it != search.end()) restored = restoreNetworksetupSearch(svc, it->second) && restored;
    // What failed stays in the journal for the emergency restore or the next start.
    if (restored) journal_->forgetDNS(svc);
  }
}

bool restoreNetworksetupDNS(const std::string& service, const std::string& saved) {
  auto words = networksetupRestoreWords(saved);
  std::vector<std::string> args{"-setdnsservers", service};
  args.insert(args.end(), words.begin(), words.end());
  auto r = networksetup(args);
  if (!r.ok()) {
    base::logf("wireguard: restore DNS on %q: %v — %s", service, *r.error, base::trimSpace(r.output));
    return false;
  }
  base::logf("wireguard: restored DNS on %q → %v", service, words);
  return true;
}

// Unlike the DNS restore, this logs nothing; only the success flag reaches the caller.
bool restoreNetworksetupSearch(const std::string& service, const std::string& saved) {
  auto words = networksetupRestoreWords(saved);
  std::vector<std::string> args{"-setsearchdomains", service};
  args.insert(args.end(), words.begin(), words.end());
  return networksetup(args).ok();
}

}  // namespace wireguard
