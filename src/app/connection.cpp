// Connect, disconnect, the emergency restore and teardown: turning a key into a working
// tunnel through the relay, and giving the machine its network back afterwards.
#include "app/account.h"
#include "app/app.h"
#include "app/connection_internal.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "keycache/keycache.h"
#include "osutil/system_path.h"
#include "prefs/prefs.h"
#include "wireguard/relay.h"

namespace app {

namespace {

using namespace std::chrono_literals;

// These are Connect's wait budgets. The three handshake waits add up to about 45 s, and the last
// two run only when the first handshake wait fails.
constexpr auto kConnectListenWait = 20s;
constexpr auto kConnectDTLSWait = 12s;
constexpr auto kFirstHandshakeWait = 18s;
constexpr auto kRetryHandshakeWait = 15s;
constexpr auto kFallbackHandshakeWait = 12s;
// The pin watchdog is given 25 s on each call to finishWGBringUp, that is, after every successful
// Up.
constexpr auto kPinWatchdogTotal = 25s;
// waitWGHandshake reads the tunnel status every 400 ms and logs a progress line at most once every
// 2 s, so roughly one poll in five is logged.
constexpr auto kHandshakePoll = 400ms;
constexpr auto kHandshakeProgressEvery = 2s;
// The grace StopAndKill gets when teardownNetworking runs for any reason other than "signal".
constexpr auto kQuitKillGrace = 2s;

// Stamped on every failure record and on the status applyConnectFailure builds.
constexpr char kPlatform[] = "darwin";

// A failure record of the connect flow: every field not set here stays empty.
wireguard::Status failureRecord(std::string message, std::string userMessage, std::string code, bool fromCache) {
  // Every field not assigned below keeps the value a default-constructed Status has.
  wireguard::Status st;
  st.Message = std::move(message);
  st.UserMessage = std::move(userMessage);
  st.ErrorCode = std::move(code);
  st.FromCache = fromCache;
  st.Platform = kPlatform;
  return st;
}

// A handshake counts as seen unless the trimmed text is blank, is "(none)" in any letter case, or
// contains "never" in any case. For example, " (None) " and "Never" give false, while "5 seconds
// ago" gives true.
bool handshakeSeen(const std::string& latest) {
  std::string t = base::trimSpace(latest);
  if (t.empty() || base::equalFoldASCII(t, "(none)")) return false;
  return !base::contains(base::toLowerASCII(t), "never");
}

// Returns the trimmed text, or "(none)" when it is blank, so the progress log never prints an
// empty field; for example, "  " becomes "(none)".
std::string orNone(const std::string& s) {
  std::string t = base::trimSpace(s);
  return t.empty() ? "(none)" : t;
}

// Copies what a tunnel error says for the user into the status (a wrapped record does not
// count: only an error that is itself the tool's failure speaks for the tool).
void applyToolErrorFields(const base::Error& err, wireguard::Status& st) {
  // Message always becomes the error's text. NeedsAdmin, ErrorCode, UserMessage and Detail change
  // only for a ToolError; otherwise they keep the values the status already had.
  st.Message = err.message();
  if (const auto* te = err.is<wireguard::ToolError>()) {
    st.NeedsAdmin = te->NeedsAdmin;
    st.ErrorCode = te->Code;
    st.UserMessage = te->UserMessage;
    st.Detail = te->Detail;
  }
}

// Returns the first text that is not all whitespace, untrimmed, or "" when every one is blank; for
// example, {" ", "x "} gives "x ".
std::string firstNonBlank(std::initializer_list<std::string> texts) {
  for (const auto& t : texts) {
    if (!base::trimSpace(t).empty()) return t;
  }
  return "";
}

}  // namespace

// Returns true once a handshake is seen or any bytes were received; rx > 0 counts even with no
// handshake text. Returns false at once for a null wg or a non-positive limit, and otherwise once
// the limit has passed. log may be empty; when it is set, it gets a progress line on the first
// poll and then at least 2 s apart, a success line, and a timeout line built from a fresh status
// read.
bool waitWGHandshake(wireguard::Manager* wg, const std::function<void(const std::string&)>& log,
                     base::Duration limit) {
  if (wg == nullptr || limit <= base::Duration::zero()) return false;
  base::Clock& clock = base::clock();
  const base::SteadyTime start = clock.steadyNow();
  std::optional<base::SteadyTime> lastProgress;
  // Elapsed time is checked only before each poll, so a wait can overrun its limit by one status
  // read plus one 400 ms sleep.
  while (clock.steadyNow() - start < limit) {
    wireguard::Status st = wg->Status();
    bool seen = handshakeSeen(st.LatestHand);
    const base::SteadyTime now = clock.steadyNow();
    if (log && (!lastProgress || now - *lastProgress >= kHandshakeProgressEvery)) {
      log(base::sprintf("wg show: endpoint=%s handshake=%s rx=%d tx=%d", orNone(st.Endpoint), orNone(st.LatestHand),
                        st.TransferRx, st.TransferTx));
      lastProgress = now;
    }
    if (seen || st.TransferRx > 0) {
      if (log) {
        log(base::sprintf("handshake OK: endpoint=%s handshake=%s rx=%d tx=%d", base::trimSpace(st.Endpoint),
                          base::trimSpace(st.LatestHand), st.TransferRx, st.TransferTx));
      }
      return true;
    }
    clock.sleepFor(kHandshakePoll);
  }
  if (log) {
    wireguard::Status st = wg->Status();
    // The limit is rounded to whole seconds only for the message text.
    auto secs = std::chrono::round<std::chrono::seconds>(limit);
    log(base::sprintf("handshake wait timed out after %s: endpoint=%s handshake=%q rx=%d tx=%d", base::Duration(secs),
                      base::trimSpace(st.Endpoint), st.LatestHand, st.TransferRx, st.TransferTx));
  }
  return false;
}

// Runs after every successful Up. The pins are reasserted and the watchdog started for 25 s. The
// retry and fallback paths in Connect call StopPinWatchdog before Down, so each bring-up starts
// from a stopped watchdog.
void App::finishWGBringUp() {
  proxy.ReassertPins();
  proxy.StartPinWatchdog(kPinWatchdogTotal);
}

// Builds the record from the tunnel's current status and the error. A ToolError supplies its flags
// and texts; any other error becomes "wg_auto_exhausted" with NeedsAdmin set. The mode then sets
// the offers. Embedded clears both manual flags. External always suggests manual and offers the
// download when the tool or the app is missing. Auto suggests manual if any hint asked for it, and
// offers the download only when WireGuard is not installed and the tool is missing, a download was
// already offered, or the app is absent.
wireguard::Status App::applyConnectFailure(const base::Error& err, bool fromCache, wireguard::TunnelMode mode) {
  wireguard::Status st = wg.Status();
  st.FromCache = fromCache;
  st.Platform = kPlatform;
  st.WireGuardApp = wireguard::wireGuardAppExists();
  st.Detail = err.message();
  if (const auto* te = err.is<wireguard::ToolError>()) {
    st.ToolMissing = te->Missing;
    st.NeedsAdmin = te->NeedsAdmin;
    st.SuggestManual = te->SuggestManual;
    st.PreferManual = te->PreferManual;
    st.OfferDownload = te->OfferDownload;
    st.ErrorCode = te->Code;
    st.UserMessage = te->UserMessage;
    // For example, a ToolError with a blank Detail and a blank Message falls back to the error's
    // own text.
    st.Detail = firstNonBlank({te->Detail, te->Message, err.message()});
    st.WireGuardApp = st.WireGuardApp || te->WireGuardApp;
    // Message prefers the user-facing text; when both texts are blank it stays empty.
    st.Message = firstNonBlank({te->UserMessage, te->Message});
  } else {
    st.NeedsAdmin = true;
    st.Message = err.message();
    st.UserMessage = "Could not start the WireGuard tunnel.";
    st.ErrorCode = "wg_auto_exhausted";
  }
  if (mode == wireguard::TunnelMode::Embedded) {
    st.SuggestManual = false;
    st.PreferManual = false;
    // A UserMessage the tool left blank takes Message, so the page has text whenever Message has
    // any.
    if (st.UserMessage.empty()) st.UserMessage = st.Message;
  } else if (mode == wireguard::TunnelMode::External) {
    st.SuggestManual = true;
    if (st.ToolMissing || !st.WireGuardApp) st.OfferDownload = true;
  } else {
    if (st.PreferManual || st.SuggestManual || st.ToolMissing || st.OfferDownload) st.SuggestManual = true;
    if (wireguard::wireGuardInstalled()) {
      st.OfferDownload = false;
    } else if (st.ToolMissing || st.OfferDownload || !st.WireGuardApp) {
      st.OfferDownload = true;
    }
  }
  return st;
}

base::Result<base::Json> App::connectFailed(const wireguard::Status& st, const std::string& text) {
  // The event carries the whole record, but the rejected call carries only text, so the record has
  // to be emitted here before returning.
  base::Json json = wireguard::toJson(st);
  emit("connect-failed", json);
  return base::fail(base::Error(text));
}

base::Result<base::Json> App::Connect(const std::string& keyRef) {
  // A blank key id is refused before any config, network or tunnel step, and no "connect-failed"
  // event is sent.
  const std::string id = base::trimSpace(keyRef);
  if (id.empty()) return base::fail(base::Error("key id required"));

  const std::string service = resolveKeyService(panel, id);
  // The relay config for the key's service is applied before the proxy checks below. A failure is
  // only logged, and the connect goes on with whatever configuration is in force.
  if (auto applied = applyKelvoTurnForService(service); !applied) {
    base::logf("app: kelvo-turn config for service %q: %v (continuing with cache/default)", service, applied.error());
  }

  std::string conf;
  bool fromCache = false;
  // A fresh download is cached for offline use, and a failed save is ignored. If the download
  // fails, the saved copy is used and the connect is marked fromCache. A failed load or no saved
  // config ends the connect with "wg_no_cached_conf".
  if (auto downloaded = panel.DownloadKey(id)) {
    conf = std::move(*downloaded);
    (void)keycache::SaveConfig(id, conf);
  } else {
    auto cached = keycache::LoadConfig(id);
    if (!cached || !*cached) {
      auto st = failureRecord("Server unreachable and no saved config for this key.",
                              "No connection to the server — and no saved config for this key yet. Connect once "
                              "online to cache it.",
                              "wg_no_cached_conf", true);
      return connectFailed(st, st.UserMessage);
    }
    conf = std::move(**cached);
    fromCache = true;
  }

  conf = wireguard::normalizeWGConf(conf);
  // A write failure returns the plain error, with no "connect-failed" event and no record.
  if (auto written = wg.WriteConfig(id, conf); !written) return base::fail(written.error());
  wg.SetFromCache(fromCache);
  const wireguard::TunnelMode mode = wireguard::normalizeMode(prefs::WireGuardMode());

  // Both flags are read before the pins are reasserted. The connect is refused only when the proxy
  // neither runs nor listens, so a listener alone is enough to go on.
  const bool wasRunning = proxy.Running();
  const bool wasListening = proxy.ListenOK();
  proxy.ReassertPins();
  if (!wasRunning && !wasListening) {
    auto st = failureRecord("Kelvo Vodo tunnel is not running",
                            "Kelvo Vodo tunnel is not running. Start it before Connect (Endpoint is 127.0.0.1:9000).",
                            "wg_freeturn_down", fromCache);
    return connectFailed(st, st.UserMessage);
  }

  // The failure code follows the listen wait's outcome. A host-routes error, or a proxy that
  // listened before or listens now, means "wg_host_routes"; otherwise the proxy is still down
  // ("wg_freeturn_down").
  if (auto listening = proxy.WaitListen(kConnectListenWait); !listening) {
    const base::Error& err = listening.error();
    wireguard::Status st;
    if (freeturn::IsHostRoutesError(err)) {
      st = failureRecord(err.message(),
                         "Kelvo Vodo tunnel is listening, but host routes for TURN were not applied. Check proxy log "
                         "for pin/route print failures.",
                         "wg_host_routes", fromCache);
    } else if (wasListening || proxy.ListenOK()) {
      st = failureRecord(err.message(),
                         "Kelvo Vodo tunnel is listening, but host routes are not ready yet. Check the proxy log, "
                         "then try again.",
                         "wg_host_routes", fromCache);
    } else {
      st = failureRecord(err.message(),
                         "Kelvo Vodo tunnel listen/routes not ready yet. Wait for TURN URLs / listen probe in the "
                         "proxy log, then try again.",
                         "wg_freeturn_down", fromCache);
    }
    return connectFailed(st, st.UserMessage);
  }

  // A DTLS timeout is only logged, and the host-route check below decides whether to go on;
  // nothing is logged when DTLSReady reports ready despite the wait's error.
  if (auto dtls = proxy.WaitDTLS(kConnectDTLSWait); !dtls && !proxy.DTLSReady()) {
    proxy.LogLine(base::sprintf("DTLS wait: %v — proceeding if host routes verify", dtls.error()));
  }

  if (auto verified = proxy.VerifyHostRoutes(); !verified) {
    auto st = failureRecord(verified.error().message(),
                            "Host routes for TURN/peer are missing from the routing table. Check proxy log for "
                            "pin/route print failures (or Windows excludedportrange).",
                            "wg_host_routes", fromCache);
    return connectFailed(st, st.UserMessage);
  }

  // The first try and the full retry share these options; only the Auto fallback switches to
  // External.
  const wireguard::UpOptions upOptions{.Mode = mode, .FreeTurnRunning = true};
  // A failed Up becomes a full record, and the rejection text is the first non-blank of the user
  // message, the message and the error text.
  auto startFailed = [&](const base::Error& err) {
    wireguard::Status st = applyConnectFailure(err, fromCache, mode);
    return connectFailed(st, firstNonBlank({st.UserMessage, st.Message, err.message()}));
  };
  auto proxyLog = [this](const std::string& line) { proxy.LogLine(line); };

  // A failing Up at either try ends the connect; a missing handshake does not.
  if (auto up = wg.UpWithOptions(upOptions); !up) return startFailed(up.error());
  finishWGBringUp();
  bool seen = waitWGHandshake(&wg, proxyLog, kFirstHandshakeWait);

  if (!seen) {
    proxy.LogHandshakeDiagnostics("after first handshake wait");
    proxy.LogLine(
        "handshake not seen — full retry: Down → Up → wait adapter → PreferLANSource → pins → /1 routes → handshake");
    // The watchdog is stopped before Down so it does not act while the tunnel is being rebuilt;
    // the pins are then reasserted for the new Up.
    proxy.StopPinWatchdog();
    (void)wg.Down();
    proxy.ReassertPins();
    if (auto up = wg.UpWithOptions(upOptions); !up) return startFailed(up.error());
    finishWGBringUp();
    seen = waitWGHandshake(&wg, proxyLog, kRetryHandshakeWait);
  }

  if (!seen) {
    proxy.LogHandshakeDiagnostics("after retry handshake wait");
    // After both tries, Auto mode with WireGuard installed tries External once, and a failure
    // there is only logged. In every case Connect then returns the tunnel's status as a success,
    // even when no handshake was seen.
    if (mode == wireguard::TunnelMode::Auto && wireguard::wireGuardInstalled()) {
      proxy.LogLine("auto: embedded handshake failed — falling back to official WireGuard");
      proxy.StopPinWatchdog();
      (void)wg.Down();
      proxy.ReassertPins();
      if (auto up = wg.UpWithOptions({.Mode = wireguard::TunnelMode::External, .FreeTurnRunning = true}); !up) {
        proxy.LogLine(base::sprintf("auto: official WireGuard fallback failed: %v", up.error()));
      } else {
        finishWGBringUp();
        if (!waitWGHandshake(&wg, proxyLog, kFallbackHandshakeWait)) {
          proxy.LogHandshakeDiagnostics("after official WireGuard fallback");
        }
      }
    }
  }

  wireguard::Status st = wg.Status();
  st.FromCache = fromCache;
  if (fromCache) {
    st.UserMessage = "Connected using a saved config (server unreachable).";
    // trimSpace drops the leading space when Message was empty, so "" becomes "(cached config)".
    st.Message = base::trimSpace(st.Message + " (cached config)");
  }
  // The desktop-meta report runs in the background and its result is dropped, so it never delays
  // or fails the connect.
  spawn([this](std::stop_token) { sendDesktopMeta(); });
  return wireguard::toJson(st);
}

// The proxy keeps running, with its pins, so that the next connect finds it listening. A
// failure reaches the page as its text only (a rejected call carries no record), so the
// error is returned as the tunnel manager made it: its ToolError says what to do.
base::Result<base::Json> App::Disconnect() {
  // The watchdog is stopped before Down so it does not reassert pins while the tunnel goes away.
  proxy.StopPinWatchdog();
  if (auto down = wg.Down(); !down) return base::fail(down.error());
  return wireguard::toJson(wg.Status());
}

// The page shows the outcome either way: the event goes out on failure too. Neither the
// pin watchdog nor the proxy is touched.
base::Result<base::Json> App::EmergencyDisconnect() {
  auto restored = wg.EmergencyDisconnect();
  // The status is read after the restore attempt. On success Connected is forced false and Message
  // replaced; on failure the tool error's texts are copied in.
  wireguard::Status st = wg.Status();
  if (restored) {
    st.Message = "Network restored — VPN routes cleared and default route verified";
    st.Connected = false;
  } else {
    applyToolErrorFields(restored.error(), st);
  }
  base::Json json = wireguard::toJson(st);
  emit("emergency-disconnect", json);
  if (!restored) return base::fail(restored.error());
  return json;
}

// An alias for EmergencyDisconnect, with the same event, record and error.
base::Result<base::Json> App::RestoreNetwork() { return EmergencyDisconnect(); }
base::Json App::GetConnectionStatus() { return wireguard::toJson(wg.Status()); }

void App::teardownNetworking(const std::string& reason) {
  // Runs are serialized. A second caller waits for the first to finish and then runs its own Down
  // and proxy stop.
  std::lock_guard lock(teardownMu);
  base::logf("app: teardownNetworking (%s) begin", reason);
  // A failed Down is only logged, so the proxy is still stopped.
  if (auto down = wg.Down(); !down) base::logf("app: teardownNetworking Down: %v", down.error());
  // A signal leaves the program running; every other reason is the program quitting, and
  // then no relay process may outlive it.
  if (reason == "signal") {
    (void)proxy.Stop();
  } else {
    // The process gets 2 s to exit before it is killed.
    proxy.StopAndKill(kQuitKillGrace);
  }
  base::logf("app: teardownNetworking (%s) done", reason);
}

}  // namespace app
