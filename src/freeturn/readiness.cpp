// Readiness: what the client's output says about routes and DTLS, the broken-pipe warning,
// the waits the bootstrap and Connect call, and the diagnostics after a missed handshake.
#include "freeturn/manager.h"

#include "base/clock.h"
#include "base/format.h"
#include "base/strings.h"

namespace freeturn {

namespace {

using namespace std::chrono_literals;

// How many recent log entries the handshake diagnostics scan.
constexpr int kDiagTailEntries = 40;
// Used when the caller passes a zero or negative limit.
constexpr base::Duration kWaitListenDefault = 8s;
constexpr base::Duration kWaitListenPoll = 100ms;
constexpr base::Duration kWaitDTLSDefault = 15s;
constexpr base::Duration kWaitDTLSPoll = 150ms;

}  // namespace

// Case-insensitive; a bare "broken pipe" counts only next to "write", so "write |1: broken pipe"
// matches and "read: broken pipe" does not.
bool isRoutesBrokenPipe(std::string_view text) {
  std::string lower = base::toLowerASCII(text);
  return base::contains(lower, "routes stdin write failed") ||
         (base::contains(lower, "broken pipe") && base::contains(lower, "write"));
}

// Any of these lines means the routes side has acted on a route; "Route to" counts only with
// "already exists" in the same text.
void Manager::noteRoutesScriptProgress(std::string_view text) {
  if (text.empty()) return;
  if (!extractAddHostRemote(text).empty() || base::contains(text, "Ensuring route") ||
      base::contains(text, "Updating route to") ||
      (base::contains(text, "Route to") && base::contains(text, "already exists"))) {
    markRoutesReady();
  }
}

// Only sets the flag; Start clears it for each new launch.
void Manager::noteDTLSProgress(std::string_view text) {
  if (!base::contains(text, "Established DTLS connection")) return;
  std::lock_guard lock(mu);
  dtlsOK = true;
}

// Switches to native pins and keeps the first error recorded rather than this warning.
void Manager::failBrokenPipe(std::string_view text) {
  std::string message = "routes side died (broken pipe); Kelvo Vodo tunnel client kept running";
  std::string trimmed = base::trimSpace(text);
  if (!trimmed.empty()) message += ": " + trimmed;
  appendLog("WARNING: " + message, false);
  {
    std::lock_guard lock(mu);
    nativePins = true;
    if (lastError.empty()) lastError = message;
  }
  // Called after `mu` is released: the pin record's hooks take the supervisor's lock themselves.
  pins.ReassertPins();
}

base::Result<void> Manager::WaitListen(base::Duration limit) {
  if (limit <= base::Duration::zero()) limit = kWaitListenDefault;
  base::SteadyTime deadline = base::clock().steadyNow() + limit;
  bool probed = false;
  while (base::clock().steadyNow() < deadline) {
    bool isRunning, ready, native;
    ProxyState st;
    std::string addr, err;
    {
      std::lock_guard lock(mu);
      isRunning = running;
      st = state;
      addr = listenAddr;
      err = lastError;
      ready = routesReady;
      native = nativePins;
    }
    bool taken = !addr.empty() && udpListenBound(addr);
    // A failed start or a dead client ends the wait at once.
    if (st == ProxyState::Error && !isRunning && !taken) {
      return base::fail(base::Error(err.empty() ? "Kelvo Vodo tunnel error" : err));
    }
    if (taken) {
      // The UDP probe is repeated on each poll until one write succeeds, then never again in this
      // wait.
      if (!probed) {
        if (auto probe = probeUDPListen(addr); !probe) {
          appendLog(base::sprintf("listen probe %s: not ready yet (%v)", addr, probe.error()));
        } else {
          appendLog(base::sprintf("listen probe %s: UDP write ok (WireGuard can reach Kelvo Vodo tunnel)", addr));
          probed = true;
        }
      }
      // Success needs a probed listener and, with native pins, routes reported ready.
      if (probed && (!native || ready)) return {};
    }
    base::clock().sleepFor(kWaitListenPoll);
  }
  bool ready, native;
  std::string addr;
  {
    std::lock_guard lock(mu);
    ready = routesReady;
    native = nativePins;
    addr = listenAddr.empty() ? kDefaultListenAddr : listenAddr;
  }
  // The failure message tells which step was missing: routes not ready, listener probed but not
  // ready, or never probed.
  if (probed && native && !ready) {
    return base::fail(hostRoutesError(
        base::sprintf("host routes not applied (need Ensuring route / routes-macos add host / pinned TURN via LAN "
                      "gateway) within %s; listen=%s OK",
                      limit, addr)));
  }
  if (probed) return base::failf("Kelvo Vodo tunnel listen %s not ready within %s", addr, limit);
  return base::failf("Kelvo Vodo tunnel listen %s not reachable via UDP probe within %s", addr, limit);
}

base::Result<void> Manager::WaitDTLS(base::Duration limit) {
  if (limit <= base::Duration::zero()) limit = kWaitDTLSDefault;
  base::SteadyTime deadline = base::clock().steadyNow() + limit;
  while (base::clock().steadyNow() < deadline) {
    // Polls DTLSReady every 150 ms; the check after the loop catches an establishment in the last
    // interval.
    if (DTLSReady()) {
      appendLog("DTLS ready: at least one Established DTLS connection");
      return {};
    }
    base::clock().sleepFor(kWaitDTLSPoll);
  }
  if (DTLSReady()) return {};
  return base::failf("no Established DTLS within %s (TURN may still be connecting)", limit);
}

void Manager::LogHandshakeDiagnostics(std::string_view reason) {
  std::string why = base::trimSpace(reason);
  if (why.empty()) why = "handshake miss";
  appendLog(base::sprintf("handshake diag (%s): Kelvo Vodo tunnel running=%v listenOK=%v DTLSReady=%v", why, Running(),
                          ListenOK(), DTLSReady()));
  // The second diagnostic line is written only when there is a log tail to scan.
  std::string tail = recentLogTail(kDiagTailEntries);
  if (tail.empty()) return;
  bool established = base::contains(tail, "Established DTLS");
  std::string lower = base::toLowerASCII(tail);
  // Matched on the lowercased tail, so any capitalisation of these socket error texts counts.
  bool trouble = base::contains(lower, "connectex") || base::contains(lower, "forcibly closed") ||
                 base::contains(lower, "wsacces") || base::contains(lower, "wsaeacces");
  appendLog(base::sprintf("handshake diag (%s): recent logs EstablishedDTLS=%v connectex/forcibly-closed=%v", why,
                          established, trouble));
}
}  // namespace freeturn
