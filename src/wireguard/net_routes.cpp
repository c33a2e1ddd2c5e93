/*
 * Adds, deletes and lists macOS routes by running `route` and `netstat`. A refused command is
 * tried again through `sudo -n` and then, only when the caller allows it, through an AppleScript
 * administrator prompt. Deletions count "not in table" or "no such process" as success, so they
 * can be repeated, and adds count an "exists" reply as success. The split-default clear and the
 * interface sweeps return the destinations they took, for the journal to cross out.
 * canonicalRouteDest brings netstat's shortened BSD text and stored destinations to one form so
 * they compare equal.
 */
#include "wireguard/net_routes.h"
#include "wireguard/net_routes_internal.h"

#include <algorithm>

#include "base/log.h"
#include "base/runner.h"
#include "base/strings.h"
#include "base/tool_deadline.h"
#include "wireguard/address.h"

namespace wireguard {

namespace {

const char* kSudo = "/usr/bin/sudo";
const char* kOsascript = "/usr/bin/osascript";

// Each tool gets its own deadline from toolDeadline, so a hung `route` or `netstat` cannot block a
// teardown.
base::CommandResult run(const std::string& program, std::vector<std::string> args) {
  return base::runner().run({.program = program, .args = std::move(args), .timeout = base::toolDeadline(program)});
}

// Family of a parsed destination: IPv4 (also IPv4-mapped) is "inet".
std::string familyOf(const RouteDestination& d) { return d.ip.v4 ? "inet" : "inet6"; }

// `route -n delete -FAMILY DEST -interface IFACE`, with the elevation fallbacks.
base::Result<void> deleteDarwinRouteOnIface(std::string_view family, std::string_view dest, std::string_view iface,
                                            bool promptAllowed) {
  // The same argument vector is handed to the elevation path, so sudo or the prompt runs exactly
  // the command that was refused.
  std::vector<std::string> args{"-n", "delete", "-" + std::string(family), std::string(dest), "-interface",
                                std::string(iface)};
  auto r = run("route", args);
  if (r.ok()) {
    base::logf("wireguard: route deleted -%s %s iface=%s", family, dest, iface);
    return {};
  }
  std::string out = base::trimSpace(r.output);
  if (isDarwinRouteMissing(out)) return {};
  if (looksLikePrivilegeMsg(out) || looksLikePrivilegeError(r.error)) {
    auto elevated = runDarwinRouteElevated(args, promptAllowed);
    // runDarwinRouteElevated returns the tool's "not in table" text as its error, so a route that
    // vanished meanwhile still counts as deleted here.
    if (elevated || isDarwinRouteMissing(elevated.error().message())) return {};
  }
  if (!out.empty()) base::logf("wireguard: route delete -%s %s iface=%s: %v — %s", family, dest, iface, *r.error, out);
  // The unprivileged attempt's error is returned, not the elevated one, even when elevation was
  // tried.
  return base::fail(*r.error);
}

// The elevated flag is passed on as promptAllowed, so only the elevated sweep can show the
// administrator prompt. Only deletions that succeeded are returned.
std::vector<DeletedRoute> sweepIface(std::string_view iface, bool elevated) {
  std::vector<DeletedRoute> deleted;
  if (iface.empty()) return deleted;
  for (const char* family : {"inet", "inet6"}) {
    for (const auto& dest : listDarwinIfaceDestinations(family, iface)) {
      base::logf("wireguard: %s sweep delete -%s %s (netif=%s)", elevated ? "elevated" : "netstat", family, dest,
                 iface);
      if (deleteDarwinRouteOnIface(family, dest, iface, elevated)) deleted.push_back({family, dest});
    }
  }
  return deleted;
}

}  // namespace

// The caller must pass a command already quoted for the shell; this only wraps it in the
// AppleScript string.
std::string darwinAdminScript(std::string_view shellCommand) {
  return base::sprintf("do shell script %q with administrator privileges", shellCommand);
}

// The commands run in one prompt, joined by " ; ", so the user is asked once for the whole list.
base::Result<void> runDarwinAdminBatch(const std::vector<std::vector<std::string>>& commands) {
  std::vector<std::string> lines;
  for (const auto& c : commands) lines.push_back(shellJoin(c));
  // sh runs them in turn; a refusal of one (a route already gone) does not stop the rest.
  auto r = run(kOsascript, {"-e", darwinAdminScript(base::join(lines, " ; "))});
  // Success reflects the shell's exit status, which is the last command's; earlier failures in the
  // batch do not show here.
  if (r.ok()) return {};
  std::string out = base::trimSpace(r.output);
  if (!out.empty()) return base::failf("osascript batch: %w — %s", *r.error, out);
  return base::failf("osascript batch: %w", *r.error);
}

// Worked example: {"networksetup", "-setdnsservers", "Wi-Fi 2"} becomes networksetup
// -setdnsservers 'Wi-Fi 2'; "it's" becomes 'it'\''s'. An empty word becomes '' so it still counts
// as an argument.
std::string shellJoin(const std::vector<std::string>& args) {
  // Only words made of plain characters stay bare: besides blanks, quotes, "$" and "\",
  // separators, redirections, globs and line breaks must not reach the root shell of
  // the administrator prompt unquoted either.
  static constexpr std::string_view plain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-";
  std::vector<std::string> words;
  for (const auto& a : args) {
    if (!a.empty() && a.find_first_not_of(plain) == std::string::npos) {
      words.push_back(a);
    } else {
      words.push_back("'" + base::replaceAll(a, "'", "'\\''") + "'");
    }
  }
  return base::join(words, " ");
}

bool isDarwinRouteMissing(std::string_view output) {
  // The check ignores case because tools and wrapped errors differ in capitalisation.
  std::string s = base::toLowerASCII(output);
  return base::contains(s, "not in table") || base::contains(s, "no such process");
}

bool looksLikePrivilegeMsg(std::string_view output) {
  std::string s = base::toLowerASCII(output);
  // "must be root": macOS route's own refusal of a caller without root.
  for (const char* p : {"permission denied", "operation not permitted", "not permitted", "eperm", "eacces",
                        "must be root"}) {
    if (base::contains(s, p)) return true;
  }
  return false;
}

bool looksLikePrivilegeError(const base::Error& err) { return looksLikePrivilegeMsg(err.message()); }

// A missing error never counts as a privilege error.
bool looksLikePrivilegeError(const std::optional<base::Error>& err) { return err && looksLikePrivilegeError(*err); }

base::Result<void> runDarwinRouteElevated(const std::vector<std::string>& routeArgs, bool promptAllowed) {
  // `-n` makes sudo fail instead of asking for a password, so this step never blocks on input.
  std::vector<std::string> sudoArgs{"-n", "route"};
  sudoArgs.insert(sudoArgs.end(), routeArgs.begin(), routeArgs.end());
  auto sudo = run(kSudo, sudoArgs);
  if (sudo.ok()) return {};
  std::string out = base::trimSpace(sudo.output);
  // The missing-route output is returned as the error text so callers can recognise it with
  // isDarwinRouteMissing.
  if (isDarwinRouteMissing(out)) return base::fail(base::Error(out));
  if (promptAllowed) {
    auto prompt = run(kOsascript, {"-e", darwinAdminScript("route " + shellJoin(routeArgs))});
    if (prompt.ok()) return {};
    std::string out2 = base::trimSpace(prompt.output);
    if (isDarwinRouteMissing(out2)) return base::fail(base::Error(out2));
    // Once the prompt has been tried, its failure is reported instead of sudo's.
    if (!out2.empty()) return base::failf("osascript route: %w — %s", *prompt.error, out2);
    return base::failf("osascript route: %w", *prompt.error);
  }
  if (!out.empty()) return base::failf("sudo -n route: %w — %s", *sudo.error, out);
  return base::failf("sudo -n route: %w", *sudo.error);
}

// Escalation here never prompts, so a route add can at most use `sudo -n`.
base::Result<void> addDarwinRoute(std::string_view destination, std::string_view iface) {
  auto dest = parseRouteCIDR(destination);
  if (!dest) return base::fail(dest.error());
  base::logf("wireguard: route add %s iface=%s", dest->cidr, iface);
  std::vector<std::string> args{"-n", "add", "-" + familyOf(*dest), dest->cidr, "-interface", std::string(iface)};
  auto r = run("route", args);
  if (r.ok()) return {};
  std::string out = base::trimSpace(r.output);
  if (base::contains(out, "exists")) {  // "File exists"
    base::logf("wireguard: route add %s already exists (ok)", dest->cidr);
    return {};
  }
  if ((looksLikePrivilegeMsg(out) || looksLikePrivilegeError(r.error)) && runDarwinRouteElevated(args, false)) {
    return {};
  }
  return base::failf("route add %s: %w — %s", destination, *r.error, out);
}

base::Result<void> addDarwinRejectRoute(std::string_view destination) {
  auto dest = parseRouteCIDR(destination);
  if (!dest) return base::fail(dest.error());
  std::string family = familyOf(*dest);
  // A reject route through the loopback gateway makes the kernel refuse traffic to the destination
  // instead of sending it elsewhere.
  std::string loopback = dest->ip.v4 ? "127.0.0.1" : "::1";
  base::logf("wireguard: route add %s reject", dest->cidr);
  std::vector<std::string> args{"-n", "add", "-" + family, dest->cidr, loopback, "-reject"};
  auto r = run("route", args);
  if (r.ok()) return {};
  std::string out = base::trimSpace(r.output);
  if (base::contains(out, "exists")) return {};
  if ((looksLikePrivilegeMsg(out) || looksLikePrivilegeError(r.error)) && runDarwinRouteElevated(args, false)) {
    return {};
  }
  return base::failf("route add %s reject: %w — %s", destination, *r.error, out);
}

base::Result<void> deleteDarwinRouteRaw(std::string_view family, std::string_view destination, bool promptAllowed) {
  // An empty destination succeeds without running anything.
  if (destination.empty()) return {};
  base::logf("wireguard: route delete -%s %s", family, destination);
  std::vector<std::string> args{"-n", "delete", "-" + std::string(family), std::string(destination)};
  auto r = run("route", args);
  if (r.ok()) {
    base::logf("wireguard: route deleted -%s %s", family, destination);
    return {};
  }
  std::string out = base::trimSpace(r.output);
  if (isDarwinRouteMissing(out)) return {};
  if (looksLikePrivilegeMsg(out) || looksLikePrivilegeError(r.error)) {
    auto elevated = runDarwinRouteElevated(args, promptAllowed);
    if (elevated) {
      base::logf("wireguard: route deleted -%s %s (elevated)", family, destination);
      return {};
    }
    if (isDarwinRouteMissing(elevated.error().message())) return {};
  }
  if (!out.empty()) base::logf("wireguard: route delete -%s %s: %v — %s", family, destination, *r.error, out);
  return base::fail(*r.error);
}

// The first attempt deletes by destination alone; only if that fails and an interface is given is
// it repeated bound to that interface. Neither attempt prompts.
base::Result<void> deleteDarwinRoute(std::string_view destination, std::string_view iface) {
  auto dest = parseRouteCIDR(destination);
  if (!dest) return base::fail(dest.error());
  std::string family = familyOf(*dest);
  auto res = deleteDarwinRouteRaw(family, dest->cidr, false);
  if (res || iface.empty()) return res;
  base::logf("wireguard: route delete %s iface=%s (fallback)", dest->cidr, iface);
  std::vector<std::string> args{"-n", "delete", "-" + family, dest->cidr, "-interface", std::string(iface)};
  auto r = run("route", args);
  if (r.ok()) {
    base::logf("wireguard: route deleted %s iface=%s", dest->cidr, iface);
    return {};
  }
  std::string out = base::trimSpace(r.output);
  if (isDarwinRouteMissing(out)) return {};
  if (looksLikePrivilegeMsg(out) || looksLikePrivilegeError(r.error)) {
    auto elevated = runDarwinRouteElevated(args, false);
    if (elevated || isDarwinRouteMissing(elevated.error().message())) return {};
  }
  if (!out.empty()) base::logf("wireguard: route delete %s iface=%s: %v — %s", dest->cidr, iface, *r.error, out);
  return base::fail(*r.error);
}

// The interface is ignored; this is the by-destination delete with the prompt allowed.
base::Result<void> deleteDarwinRoutePrompt(std::string_view destination, std::string_view /*iface*/) {
  auto dest = parseRouteCIDR(destination);
  if (!dest) return base::fail(dest.error());
  return deleteDarwinRouteRaw(familyOf(*dest), dest->cidr, true);
}

std::vector<DeletedRoute> clearDarwinSplitDefaultRoutes(bool promptAllowed) {
  std::vector<DeletedRoute> deleted;
  // Both long and shortened IPv4 spellings are tried. Because a missing route counts as deleted,
  // the result also lists halves that were already absent.
  for (const char* dest : {"0.0.0.0/1", "0/1", "128.0.0.0/1", "128.0/1", "::/1", "8000::/1"}) {
    std::string_view d(dest);
    std::string family = base::contains(d, ":") ? "inet6" : "inet";
    // Family is chosen by a colon, so "::/1" and "8000::/1" go to inet6.
    if (deleteDarwinRouteRaw(family, d, promptAllowed)) deleted.push_back({family, std::string(d)});
  }
  return deleted;
}

std::vector<DeletedRoute> clearDarwinIfaceRoutes(std::string_view iface) { return sweepIface(iface, false); }

std::vector<DeletedRoute> clearDarwinIfaceRoutesElevated(std::string_view iface) { return sweepIface(iface, true); }

// Returns "" when the text cannot be parsed, and callers treat "" as no match.
std::string canonicalRouteDest(std::string_view family, std::string_view text) {
  std::string t(text);
  // Drop a scope ("fe80::%utun0/64" is fe80::/64 on utun0).
  if (auto pct = t.find('%'); pct != std::string::npos) {
    auto slash = t.find('/', pct);
    t = t.substr(0, pct) + (slash == std::string::npos ? "" : t.substr(slash));
  }
  bool v6 = family == "inet6" || base::contains(t, ":");
  if (t == "default") return v6 ? "::/0" : "0.0.0.0/0";
  if (!v6) {
    // BSD shortens IPv4 networks: "128.0/1" is 128.0.0.0/1; a bare short one is classful.
    auto slash = t.find('/');
    std::string addr = t.substr(0, slash);
    auto octets = base::split(addr, ".");
    // More than four octets cannot be IPv4, so the text is rejected.
    if (octets.empty() || octets.size() > 4) return "";
    std::string len = slash == std::string::npos ? std::to_string(octets.size() == 4 ? 32 : octets.size() * 8)
                                                 : t.substr(slash + 1);
    while (octets.size() < 4) octets.push_back("0");
    t = base::join(octets, ".") + "/" + len;
  }
  auto parsed = parseRouteCIDR(t);
  return parsed ? parsed->cidr : "";
}

namespace {

struct NetstatRow {
  std::string dest;
  std::string iface;
};

// The destination and interface of every route `netstat -nr -f FAMILY` lists; nothing
// when netstat fails.
std::optional<std::vector<NetstatRow>> netstatRows(std::string_view family) {
  auto r = run("netstat", {"-nr", "-f", std::string(family)});
  if (!r.ok()) {
    base::logf("wireguard: netstat -nr -f %s: %v", family, *r.error);
    return std::nullopt;
  }
  std::vector<NetstatRow> rows;
  for (const auto& line : base::splitLines(r.output)) {
    auto f = base::fields(line);
    if (f.size() < 4) continue;
    // Skips the header lines and column titles that netstat prints before the rows.
    if (f[0] == "Destination" || f[0] == "Routing" || f[0] == "Internet" || f[0] == "Internet6") continue;
    // The interface column: the last field that names an interface, never one of the
    // first three (destination, gateway, flags).
    for (std::size_t i = f.size(); i-- > 3;) {
      if (!isDarwinNetifToken(f[i])) continue;
      rows.push_back({f[0], f[i]});
      break;
    }
  }
  return rows;
}

}  // namespace

std::vector<std::string> listDarwinIfaceDestinations(std::string_view family, std::string_view iface) {
  std::vector<std::string> out;
  // A failed netstat gives an empty list here, which looks the same as an interface with no
  // routes.
  for (const auto& row : netstatRows(family).value_or(std::vector<NetstatRow>{})) {
    if (row.iface == iface) out.push_back(row.dest);
  }
  return out;
}

// Three outcomes: true, false, or nullopt when netstat fails or the destination cannot be
// canonicalised. The journal compares with == false, so an unknown answer keeps the entry.
std::optional<bool> darwinRouteListed(std::string_view family, std::string_view destination) {
  auto rows = netstatRows(family);
  if (!rows) return std::nullopt;
  std::string want = canonicalRouteDest(family, destination);
  if (want.empty()) return std::nullopt;
  return std::ranges::any_of(*rows, [&](const NetstatRow& row) { return canonicalRouteDest(family, row.dest) == want; });
}

bool isDarwinNetifToken(std::string_view text) {
  if (text.empty() || text == "!") return false;
  // All-digit tokens are rejected because netstat's numeric columns would otherwise pass as
  // interface names.
  if (text.find_first_not_of("0123456789") == std::string_view::npos) return false;
  for (const char* p : {"utun", "en", "lo", "bridge", "awdl", "llw", "ap", "gif", "stf", "ipsec", "ppp", "vlan"}) {
    if (base::hasPrefix(text, p)) return true;
  }
  return false;
}

}  // namespace wireguard
