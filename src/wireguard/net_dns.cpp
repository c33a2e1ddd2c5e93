#include "wireguard/net_dns.h"

#include <map>

#include "base/log.h"
#include "base/runner.h"
#include "base/strings.h"
#include "wireguard/address.h"
#include "wireguard/net_state.h"

namespace wireguard {

namespace {

base::CommandResult networksetup(std::vector<std::string> args) {
  return base::runner().run({.program = "networksetup", .args = std::move(args)});
}

// The words that put a saved value back: "Empty" for nothing saved.
std::vector<std::string> restoreWords(const std::string& saved) {
  if (saved.empty() || base::equalFoldASCII(saved, "Empty") || base::contains(saved, "aren't any")) return {"Empty"};
  return base::fields(saved);
}

}  // namespace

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

std::string networksetupGet(const std::string& service, const std::string& flag) {
  auto r = networksetup({flag, service});
  if (!r.ok()) return "Empty";
  std::string out = base::trimSpace(r.output);
  if (out.find(' ') == std::string::npos) return out;
  std::string lower = base::toLowerASCII(out);
  if (base::contains(lower, "aren't any") || base::contains(lower, "are not")) return "Empty";
  return out;
}

base::Result<void> applyDarwinDNS(const std::vector<std::string>& entries) {
  std::vector<std::string> servers;
  for (const auto& e : entries) {
    std::string s = base::trimSpace(e);
    if (parseIP(s)) servers.push_back(s);
  }
  if (servers.empty()) return {};
  auto services = listDarwinNetworkServices();
  if (services.empty()) return base::fail(base::Error("no networksetup services"));

  std::map<std::string, std::string> dns, search;
  std::optional<base::Error> firstError;
  for (const auto& svc : services) {
    dns[svc] = networksetupGet(svc, "-getdnsservers");
    search[svc] = networksetupGet(svc, "-getsearchdomains");
    std::vector<std::string> args{"-setdnsservers", svc};
    args.insert(args.end(), servers.begin(), servers.end());
    auto r = networksetup(args);
    if (!r.ok()) {
      std::string out = base::trimSpace(r.output);
      base::logf("wireguard: networksetup -setdnsservers %q: %v — %s", svc, *r.error, out);
      if (!firstError) firstError = base::errorf("setdnsservers %s: %w — %s", svc, *r.error, out);
      continue;
    }
    base::logf("wireguard: DNS %v applied on %q (was %q)", servers, svc, dns[svc]);
  }
  {
    std::lock_guard lock(darwinMu);
    darwinNet.savedDNS = std::move(dns);
    darwinNet.savedSearch = std::move(search);
    darwinNet.dnsSaved = true;
  }
  if (firstError) return base::fail(*firstError);
  return {};
}

void restoreDarwinDNS() {
  std::map<std::string, std::string> dns, search;
  bool saved;
  {
    std::lock_guard lock(darwinMu);
    dns = std::exchange(darwinNet.savedDNS, {});
    search = std::exchange(darwinNet.savedSearch, {});
    saved = std::exchange(darwinNet.dnsSaved, false);
  }
  if (!saved || dns.empty()) return;
  for (const auto& [svc, value] : dns) {
    restoreNetworksetupDNS(svc, value);
    if (auto it = search.find(svc); it != search.end()) restoreNetworksetupSearch(svc, it->second);
  }
}

void restoreNetworksetupDNS(const std::string& service, const std::string& saved) {
  auto words = restoreWords(saved);
  std::vector<std::string> args{"-setdnsservers", service};
  args.insert(args.end(), words.begin(), words.end());
  auto r = networksetup(args);
  if (!r.ok()) {
    base::logf("wireguard: restore DNS on %q: %v — %s", service, *r.error, base::trimSpace(r.output));
    return;
  }
  base::logf("wireguard: restored DNS on %q → %v", service, words);
}

void restoreNetworksetupSearch(const std::string& service, const std::string& saved) {
  auto words = restoreWords(saved);
  std::vector<std::string> args{"-setsearchdomains", service};
  args.insert(args.end(), words.begin(), words.end());
  (void)networksetup(args);
}

}  // namespace wireguard
