// The route tools the pins use: the LAN gateway's discovery, and a host route added,
// verified and deleted, each refused change retried once through "sudo -n".
#include "freeturn/pins.h"
#include "freeturn/pins_internal.h"

#include "base/format.h"
#include "base/log.h"
#include "base/runner.h"
#include "base/strings.h"
#include "base/tool_deadline.h"

namespace freeturn {

namespace {

// Run by absolute path; runSudo passes "-n", so sudo fails instead of prompting when it would need
// a password.
constexpr const char* kSudo = "/usr/bin/sudo";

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

// The timeout is chosen per program by toolDeadline, so route, ifconfig, ipconfig and sudo can
// each have their own limit.
base::CommandResult runTool(std::string program, std::vector<std::string> args) {
  return base::runner().run(
      {.program = program, .args = std::move(args), .timeout = base::toolDeadline(program)});
}

base::CommandResult runSudo(const std::vector<std::string>& args) {
  // Produces "sudo -n" followed by args, so callers put the program name, such as "route", first.
  std::vector<std::string> full{"-n"};
  full.insert(full.end(), args.begin(), args.end());
  return runTool(kSudo, std::move(full));
}

bool failedWithText(const base::CommandResult& r, std::string_view text) {
  // Only the output is lowercased, so the text passed in must be lowercase, for example "exists"
  // or "not in table".
  return base::contains(base::toLowerASCII(r.output), text);
}

base::Error commandError(const base::CommandResult& r) {
  // Falls back to a plain "failed" when the result carries no error of its own.
  return r.error ? *r.error : base::Error("failed");
}

// Declared ahead because darwinPhysicalGateway calls it before the anonymous namespace that
// defines it.
std::string darwinGatewayViaIPConfig();

}  // namespace

// ----- gateway discovery -----------------------------------------------------------------

std::string darwinPhysicalGateway() {
  auto r = runTool("route", {"-n", "get", "default"});
  if (r.ok()) {
    RouteGet got = parseRouteGet(r.output);
    // A default route through a utun interface is the tunnel, not the LAN, so it gives way to the
    // ipconfig scan.
    if (!got.gateway.empty() && !base::hasPrefix(got.iface, "utun")) return got.gateway;
  }
  return darwinGatewayViaIPConfig();
}

namespace {

// Tries only "en" interfaces, in the order ifconfig lists them, and returns the first router that
// passes the check; "" when none does.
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

// ----- route commands --------------------------------------------------------------------

base::Result<void> addDarwinHostRoute(std::string_view address, std::string_view gateway) {
  std::string host(address.substr(0, address.find('/')));
  std::string gw(gateway);
  (void)runTool("route", {"-n", "delete", "-host", host});
  std::vector<std::string> add{"-n", "add", "-host", host, gw};
  auto direct = runTool("route", add);
  // An "exists" answer counts as success, as it also does after the sudo retry.
  if (direct.ok() || failedWithText(direct, "exists")) return {};
  std::vector<std::string> viaSudo{"route"};
  viaSudo.insert(viaSudo.end(), add.begin(), add.end());
  auto sudo = runSudo(viaSudo);
  if (sudo.ok() || failedWithText(sudo, "exists")) return {};
  // The error names both attempts, each with its error and its trimmed output.
  return base::failf("%w — %s / sudo: %v — %s", commandError(direct), base::trimSpace(direct.output),
                     commandError(sudo), base::trimSpace(sudo.output));
}

// The pin fails when the host resolves through utun, or when both gateways are known and differ.
// An empty expected gateway skips that comparison. The pin passes as soon as a gateway or an
// interface is reported.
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
  // A target containing "/" is deleted as a network, anything else as a host.
  std::vector<std::string> args{"-n", "delete", t.find('/') != std::string::npos ? "-net" : "-host", t};
  auto direct = runTool("route", args);
  // "not in table" means the route is already gone, which counts as deleted; false is returned
  // only after the sudo retry also fails.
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
}  // namespace freeturn
