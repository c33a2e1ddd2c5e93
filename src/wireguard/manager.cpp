/*
 * Manages one WireGuard tunnel. WriteConfig stores a config in the work directory and remembers
 * its path and names. UpWithOptions then starts it through the embedded engine, through wg-quick,
 * or in Auto mode through the engine first with wg-quick as a fallback. Down and
 * EmergencyDisconnect stop both backends through stopTunnels and undo recorded network changes
 * through the journal, while Status reports live numbers from the engine or from `wg show`.
 * confPath, iface, keyName, active, backend and fromCache are read and written only under mu, and
 * calls to us_ and net_ run outside that lock.
 */
#include "wireguard/manager.h"
#include "wireguard/manager_internal.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/runner.h"
#include "base/strings.h"
#include "osutil/open.h"
#include "osutil/system_path.h"
#include "wgengine/device.h"
#include "wireguard/conf.h"
#include "wireguard/userspace.h"
#include "workdir/workdir.h"

namespace wireguard {

namespace {

bool appBundleExists() { return wireGuardAppExists(); }

// Returns the first text that is not blank, untrimmed; empty when every text is blank.
std::string firstNonBlank(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!base::trimSpace(t).empty()) return std::string(t);
  }
  return "";
}

// Every failure (no path, unreadable file, parse error) gives nullopt, and stopTunnels then clears
// no network settings.
std::optional<ParsedConf> readParsedConf(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = base::readOwnFile(path);
  if (!text) return std::nullopt;
  auto parsed = ParseConf(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// ---- package functions

namespace {

// A ToolError answers from its Missing flag. Any other error counts as missing when its
// lower-cased message mentions 'not found' or one of the tool names.
bool isToolMissing(const base::Error* err) {
  if (err == nullptr) return false;
  if (const ToolError* te = err->is<ToolError>()) return te->Missing;
  std::string text = base::toLowerASCII(err->message());
  return base::contains(text, "not found") || base::contains(text, "wg-quick") || base::contains(text, "wireguard.exe");
}

// On Linux the macOS tools are stand-ins in KELVO_MACOS_TOOLS; without them the official
// tools are the host's own wg-quick, which would rewrite the host's routes and DNS. The
// program has no Linux network layer of its own yet, so that is never a fallback.
bool withoutMacOSTools() {
#ifdef __APPLE__
  return false;
#else
  return base::getenv("KELVO_MACOS_TOOLS").empty();
#endif
}

// The first name found on PATH wins, so the order of names sets the preference.
std::string lookPathAny(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (auto p = base::lookPath(name)) return *p;
  }
  return "";
}

}  // namespace

bool wireGuardAppExists() {
  struct stat st{};
  return ::stat(osutil::systemPath(kWireGuardAppBundle).c_str(), &st) == 0;
}

// Installed means the app bundle exists or either wg-quick or wg is on PATH.
bool wireGuardInstalled() { return appBundleExists() || !lookPathAny({"wg-quick", "wg"}).empty(); }

base::Result<void> openWireGuardApp() {
  if (!appBundleExists()) {
    if (!lookPathAny({"wg-quick", "wg"}).empty()) {
      // Tools without the app get their own message so the user is not told WireGuard is absent.
      return base::fail(base::Error("WireGuard tools are installed, but WireGuard.app was not found in /Applications"));
    }
    return base::fail(base::Error("WireGuard is not installed"));
  }
  // As the person who started the program: an app started by root would run with root's rights.
  if (auto r = osutil::OpenApplication("WireGuard"); !r) return base::failf("open WireGuard.app: %w", r.error());
  return {};
}

namespace {

base::Result<void> activateSystem(const std::string& confPath, const std::string&) {
  // wg-quick runs what the file says as root: only a file of the program's own. It would
  // also take some values the format does not allow as other numbers (a ListenPort of
  // 70000 as 4464); the embedded mode refuses them, and so does this one.
  auto text = base::readOwnFile(confPath);
  if (!text) return base::fail(text.error());
  // Only a ConfValueError stops activation here; other parse failures are left for wg-quick to
  // report.
  if (auto parsed = ParseConf(*text); !parsed && parsed.error().is<ConfValueError>()) {
    return base::fail(parsed.error());
  }
  std::string wgQuick = lookPathAny({"wg-quick"});
  if (!wgQuick.empty()) {
    auto r = base::runner().run({.program = wgQuick, .args = {"up", confPath}});
    if (r.ok()) return {};
    return base::failf("wg-quick up failed (may need sudo): %w — %s", *r.error, base::trimSpace(r.output));
  }
  // Missing and OfferDownload are set only when no form of WireGuard is installed. When the app
  // bundle exists, the error becomes advice to import the config by hand.
  bool installed = wireGuardInstalled();
  ToolError te;
  te.Code = "wg_tool_missing";
  te.UserMessage = "WireGuard tools (wg-quick) are not installed. Install wireguard-tools, then retry.";
  te.Message =
      "wg-quick not found in PATH: install the WireGuard command-line tools (brew install wireguard-tools), or "
      "import the config in WireGuard.app with File → Import tunnel(s) from file instead of double-clicking it";
  te.Missing = !installed;
  te.OfferDownload = !installed;
  te.SuggestManual = true;
  te.WireGuardApp = appBundleExists();
  if (te.WireGuardApp) {
    te.Missing = false;
    te.PreferManual = true;
    te.Code = "wg_external_failed";
    te.UserMessage =
        "WireGuard.app is installed. Import the saved config (File → Import tunnel(s) from file), then activate the "
        "tunnel.";
    te.Message = "WireGuard.app present but wg-quick not in PATH";
  }
  return base::fail(te.toError());
}

base::Result<void> deactivateSystem(const std::string& confPath) {
  std::string wgQuick = lookPathAny({"wg-quick"});
  // Without wg-quick or a path there is nothing to undo, which counts as success.
  if (wgQuick.empty() || confPath.empty()) return {};
  auto r = base::runner().run({.program = wgQuick, .args = {"down", confPath}});
  if (!r.ok()) return base::failf("wg-quick down: %w — %s", *r.error, base::trimSpace(r.output));
  return {};
}

}  // namespace

// Units are binary multiples whatever their spelling, so '1.5 MB' and '1.5 MiB' both give 1572864.
// An unknown unit such as 'B' multiplies by 1.
std::int64_t parseSize(std::string_view unit, std::string_view number) {
  std::string u = base::toLowerASCII(unit);
  double factor = 1;
  if (u == "kb" || u == "kib") factor = 1024;
  else if (u == "mb" || u == "mib") factor = 1048576;
  else if (u == "gb" || u == "gib") factor = 1073741824.0;
  // wg prints a dot whatever the locale, and the desktop shell sets the user's locale:
  // strtod would stop at the dot where the decimal mark is a comma.
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Empty, partly numeric, unparsable or non-finite numbers count as 0.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) value = 0;
  double bytes = value * factor;
  // Clamps near the int64 limits, because converting an out-of-range double to int64 is undefined.
  if (bytes >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (bytes <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(bytes);
}

// Sets Connected, then overwrites Endpoint, LatestHand and the transfer counters only for the
// lines it finds. PartialMatch takes the first match, so with several peers the first peer's
// values win.
void applyWgShow(std::string_view output, wireguard::Status& st) {
  static const RE2 endpointRe(R"((?m)^\s*endpoint:\s*(.+)$)");
  static const RE2 handshakeRe(R"((?m)^\s*latest handshake:\s*(.+)$)");
  // Example: 'transfer: 1.20 MiB received, 3.4 KiB sent' gives TransferRx 1258291 and TransferTx
  // 3481, truncated toward zero.
  static const RE2 transferRe(R"((?m)^\s*transfer:\s*([\d.]+)\s*(\w+)\s*received,\s*([\d.]+)\s*(\w+)\s*sent)");
  st.Connected = true;
  re2::StringPiece text(output.data(), output.size());
  std::string value;
  if (RE2::PartialMatch(text, endpointRe, &value)) st.Endpoint = base::trimSpace(value);
  if (RE2::PartialMatch(text, handshakeRe, &value)) st.LatestHand = base::trimSpace(value);
  std::string rxNum, rxUnit, txNum, txUnit;
  if (RE2::PartialMatch(text, transferRe, &rxNum, &rxUnit, &txNum, &txUnit)) {
    st.TransferRx = parseSize(rxUnit, rxNum);
    st.TransferTx = parseSize(txUnit, txNum);
  }
}

// ---- Manager

namespace {

std::shared_ptr<netjournal::Journal> journalAt(std::string path) {
  // The journal's path function always returns the fixed path it was given.
  return std::make_shared<netjournal::Journal>([path]() -> base::Result<std::string> { return path; });
}

}  // namespace

// The journal receives a function that resolves its file in the work directory and returns the
// work directory's error when that fails.
Manager::Manager()
    : net_(std::make_shared<netjournal::Journal>([]() -> base::Result<std::string> {
        auto dir = workdir::Path();
        if (!dir) return base::fail(dir.error());
        return base::joinPath(*dir, netjournal::kFileName);
      })) {}

// An empty path gives a null journal.
Manager::Manager(std::string journalPath)
    : net_(journalPath.empty() ? nullptr : journalAt(std::move(journalPath))) {}

// Never with the administrator prompt: what needs rights stays in the journal for the
// emergency restore, which asks once for all of it.
void Manager::ReplayNetworkJournal() { net_.replayLeftJournal("start", false); }

// The file is written before the lock is taken, so a write failure leaves the stored path and
// names as they were. iface starts as the sanitized key; markUserspaceUp may later replace it with
// the engine's interface name.
base::Result<std::string> Manager::WriteConfig(const std::string& key, std::string_view bytes) {
  auto dir = workdir::WireGuardDir();
  if (!dir) return base::fail(dir.error());
  std::string name = sanitizeName(key);
  std::string path = base::joinPath(*dir, name + ".conf");
  if (auto r = base::writeFileAtomic(path, bytes, base::kPrivateFile); !r) return base::fail(r.error());
  std::lock_guard lock(mu);
  confPath = path;
  keyName = key;
  iface = name;
  return path;
}

void Manager::SetFromCache(bool value) {
  std::lock_guard lock(mu);
  fromCache = value;
}

base::Result<void> Manager::UpWithOptions(const UpOptions& options) {
  std::string path, name;
  {
    // Copies the path and name under the lock so the slow start below runs unlocked.
    std::lock_guard lock(mu);
    path = confPath;
    name = iface;
  }
  if (path.empty()) {
    ToolError te;
    te.Code = "wg_no_config";
    te.UserMessage = "No WireGuard config is ready yet.";
    te.Message = "no WireGuard config written";
    return base::fail(te.toError());
  }
  if (options.Mode == TunnelMode::Embedded) return upUserspaceOnly(path, options.FreeTurnRunning);
  if (options.Mode == TunnelMode::External) return upExternalOnly(path, name);
  return upAuto(path, name, options.FreeTurnRunning);
}

base::Result<void> Manager::Up() { return UpWithOptions({.Mode = TunnelMode::Auto, .FreeTurnRunning = false}); }

void Manager::markUserspaceUp(const std::string& utun) {
  std::lock_guard lock(mu);
  active = true;
  backend = TunnelBackend::Userspace;
  // An empty name from the engine keeps the name taken from the key.
  if (!utun.empty()) iface = utun;
}

void Manager::markSystemUp() {
  std::lock_guard lock(mu);
  active = true;
  backend = TunnelBackend::System;
}

// On failure, wraps the cause in a wg_userspace_failed ToolError. When the cause is itself a
// ToolError, its flags, code and messages override these defaults, and Detail takes the first
// non-blank of its Detail, its Message and the cause text.
base::Result<void> Manager::upUserspaceOnly(const std::string& path, bool freeTurnRunning) {
  auto started = us_.startUserspace(path, freeTurnRunning);
  if (started) {
    markUserspaceUp(*started);
    return {};
  }
  const base::Error& cause = started.error();
  base::logf("wireguard: embedded-only activation failed: %v", cause);
  ToolError te;
  te.Code = "wg_userspace_failed";
  te.UserMessage =
      "Embedded WireGuard could not start. Check Kelvo Vodo tunnel is running, or switch mode to Auto / External app.";
  te.Message = base::sprintf("embedded %s failed", wgengine::kEngineName);
  te.Detail = cause.message();
  te.NeedsAdmin = true;
  if (const ToolError* c = cause.is<ToolError>()) {
    te.Missing = c->Missing;
    te.NeedsAdmin = c->NeedsAdmin;
    te.WireGuardApp = c->WireGuardApp;
    if (!base::trimSpace(c->Code).empty()) te.Code = c->Code;
    te.Detail = firstNonBlank({c->Detail, c->Message, cause.message()});
    if (!c->UserMessage.empty()) te.UserMessage = c->UserMessage;
    else if (!c->Message.empty() && !c->Code.empty()) te.UserMessage = c->Message;
  }
  return base::fail(te.toError(cause));
}

base::Result<void> Manager::upExternalOnly(const std::string& path, const std::string& name) {
  auto activated = activateSystem(path, name);
  if (activated) {
    markSystemUp();
    return {};
  }
  const base::Error& cause = activated.error();
  base::logf("wireguard: external-only activation failed: %v", cause);
  ToolError te;
  te.Code = "wg_external_failed";
  te.UserMessage = "External WireGuard tools are not available. Install WireGuard, then import the saved config or retry.";
  te.Message = "external WireGuard activation failed";
  te.Detail = cause.message();
  // Missing and WireGuardApp are first set from this side's own checks and then ORed with the
  // cause's ToolError flags.
  te.Missing = isToolMissing(&cause);
  te.NeedsAdmin = true;
  te.SuggestManual = true;
  te.OfferDownload = !wireGuardInstalled();
  te.WireGuardApp = appBundleExists();
  if (const ToolError* c = cause.find<ToolError>()) {
    te.Missing = te.Missing || c->Missing;
    te.WireGuardApp = te.WireGuardApp || c->WireGuardApp;
    te.PreferManual = c->PreferManual;
    if (!c->Code.empty()) te.Code = c->Code;
    if (!c->UserMessage.empty()) te.UserMessage = c->UserMessage;
  }
  return base::fail(te.toError(cause));
}

// Tries the embedded engine first. With no WireGuard installed, or on a non-Apple system without
// the tools variable, it returns the embedded error, adding the refusal in the second case.
// Otherwise it tries wg-quick, and when both fail it returns wg_auto_exhausted chained to the
// external failure.
base::Result<void> Manager::upAuto(const std::string& path, const std::string& name, bool freeTurnRunning) {
  base::logf("wireguard: auto → %s first (official only if embedded fails)", "embedded");
  auto embedded = upUserspaceOnly(path, freeTurnRunning);
  if (embedded) return {};
  base::logf("wireguard: auto embedded failed: %v", embedded.error());
  if (!wireGuardInstalled()) {
    base::logf("wireguard: auto — official WireGuard not available; not falling back");
    return embedded;
  }
  if (withoutMacOSTools()) {
    const std::string refusal =
        "not falling back to the host's own wg-quick: this Linux machine has no macOS network tools "
        "(KELVO_MACOS_TOOLS is not set), and the host's routes and DNS are not the program's to change";
    base::logf("wireguard: auto — %s", refusal);
    const ToolError* cause = embedded.error().is<ToolError>();
    // Keeps the embedded ToolError's fields when there is one and appends the refusal to its
    // Detail.
    ToolError te = cause ? *cause : ToolError{.Code = "wg_userspace_failed", .Message = embedded.error().message()};
    te.Detail = te.Detail.empty() ? refusal : te.Detail + "; " + refusal;
    return base::fail(te.toError(embedded.error()));
  }
  base::logf("wireguard: auto → falling back to official WireGuard");
  auto external = upExternalOnly(path, name);
  if (external) return {};
  base::logf("wireguard: auto official fallback failed: %v", external.error());

  ToolError te;
  te.Code = "wg_auto_exhausted";
  te.UserMessage =
      "Could not start WireGuard (embedded and official tools both failed). Check admin rights, Kelvo Vodo tunnel, "
      "then retry or pick Embedded / External explicitly.";
  te.Message = "auto mode exhausted embedded and official WireGuard";
  te.Detail = base::sprintf("embedded: %v; external: %v", embedded.error(), external.error());
  te.NeedsAdmin = true;
  te.OfferDownload = false;
  if (const ToolError* e = embedded.error().is<ToolError>()) {
    te.Missing = e->Missing;
    // Only an embedded wg_needs_admin failure that has a user message replaces the generic code
    // and message.
    if (e->Code == "wg_needs_admin" && !e->UserMessage.empty()) {
      te.Code = e->Code;
      te.UserMessage = e->UserMessage;
    }
  }
  if (const ToolError* x = external.error().is<ToolError>()) {
    te.Missing = te.Missing || x->Missing;
    te.WireGuardApp = x->WireGuardApp;
    te.OfferDownload = x->OfferDownload;
  }
  return base::fail(te.toError(external.error()));
}

// Copies the names under mu, then stops both backends whichever one is marked up. The config is
// read before anything stops, and unless it says Table = off, network settings are cleared for the
// stored name and the engine's name.
Manager::TeardownResult Manager::stopTunnels(std::string_view what, bool promptAllowed) {
  std::string path, name;
  bool systemUp = false;
  {
    std::lock_guard lock(mu);
    path = confPath;
    name = iface;
    systemUp = backend == TunnelBackend::System;
  }
  std::string usIface = us_.userspaceIface();
  bool usActive = us_.userspaceActive();
  base::logf("wireguard: %s begin iface=%q usIface=%q conf=%q userspace=%v", what, name, usIface, path, usActive);

  std::optional<ParsedConf> parsed = readParsedConf(path);
  // Braced initialization runs left to right, so the engine stops before wg-quick down runs.
  TeardownResult out{us_.stopUserspace(promptAllowed), deactivateSystem(path), systemUp};
  if (parsed && !parsed->TableOff) {
    std::vector<std::string> names;
    // When both names are the same, settings are cleared once.
    for (const auto& n : {name, usIface}) {
      if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
    for (const auto& n : names) (void)net_.clearNetConfig(n, &*parsed);
  }
  return out;
}

base::Result<void> Manager::Down() {
  auto stopped = stopTunnels("Down", true);
  (void)net_.restoreDarwinNetwork("", true);
  {
    std::lock_guard lock(mu);
    active = false;
    backend = TunnelBackend::None;
  }
  base::Result<void> restore;
  if (std::string warning = net_.LastDarwinNetworkWarning(); !warning.empty()) {
    ToolError te;
    te.Code = "wg_needs_admin";
    te.NeedsAdmin = true;
    te.UserMessage = warning;
    te.Message = warning;
    restore = base::fail(te.toError());
  }
  // A failure to restore the default route replaces the warning error, and any restore error takes
  // precedence over the backend result.
  if (auto ensured = net_.ensureDarwinDefaultRoute(false); !ensured) restore = ensured;

  std::optional<base::Error> usErr, sysErr, restoreErr;
  if (!stopped.us) usErr = stopped.us.error();
  if (!stopped.sys) sysErr = stopped.sys.error();
  if (!restore) restoreErr = restore.error();
  base::logf("wireguard: Down done usErr=%v sysErr=%v restoreErr=%v", usErr, sysErr, restoreErr);
  if (!restore) return restore;
  return stopped.reportedSys();
}

base::Result<void> Manager::EmergencyDisconnect() {
  // Stops without the prompt, replays the journal, then restores the network; the state is cleared
  // after all three.
  auto stopped = stopTunnels("EmergencyDisconnect", false);
  // A journal an ended process left is undone with the rest.
  net_.replayLeftJournal("emergency", false);
  base::Result<void> restore = net_.RestoreDarwinNetwork();
  {
    std::lock_guard lock(mu);
    active = false;
    backend = TunnelBackend::None;
  }
  std::optional<base::Error> usErr, sysErr, restoreErr;
  if (!stopped.us) usErr = stopped.us.error();
  if (!stopped.sys) sysErr = stopped.sys.error();
  if (!restore) restoreErr = restore.error();
  base::logf("wireguard: EmergencyDisconnect done usErr=%v sysErr=%v restoreErr=%v", usErr, sysErr, restoreErr);
  if (!restore) return restore;
  return stopped.reportedSys();
}

wireguard::Status Manager::Status() {
  wireguard::Status st;
  bool userspaceUp = false;
  {
    std::lock_guard lock(mu);
    st.Connected = active;
    st.Interface = iface;
    st.ConfPath = confPath;
    st.KeyName = keyName;
    st.Backend = toString(backend);
    st.FromCache = fromCache;
    userspaceUp = backend == TunnelBackend::Userspace;
  }
  st.WireGuardApp = appBundleExists();

  // Also asks the engine directly, so a running engine reports even when backend was not marked.
  if (userspaceUp || us_.userspaceActive()) {
    auto stats = us_.userspaceStats();
    // Readable engine stats win; otherwise the code falls through to `wg show`.
    if (stats.ok) {
      st.Connected = true;
      st.Backend = toString(TunnelBackend::Userspace);
      st.TransferRx = stats.rx;
      st.TransferTx = stats.tx;
      st.Endpoint = stats.endpoint;
      st.LatestHand = stats.handshake;
      if (std::string name = us_.userspaceIface(); !name.empty()) st.Interface = name;
      st.Message = base::sprintf("Embedded %s tunnel", wgengine::kEngineName);
      return st;
    }
  }

  std::string wg = lookPathAny({"wg"});
  if (wg.empty()) {
    if (st.Connected) st.Message = "Tunnel marked active; install `wg` for live transfer stats";
    return st;
  }
  base::CommandResult shown;
  if (!st.Interface.empty()) shown = base::runner().run({.program = wg, .args = {"show", st.Interface}});
  // If the named interface is unknown or its show fails, every interface is shown instead.
  if (st.Interface.empty() || !shown.ok()) shown = base::runner().run({.program = wg, .args = {"show"}});
  if (!shown.ok()) {
    st.Message = base::trimSpace(shown.output);
    return st;
  }
  // Any output marks Connected through applyWgShow, even when the tunnel was not marked active;
  // empty output leaves Connected as stored.
  if (!base::trimSpace(shown.output).empty()) applyWgShow(shown.output, st);
  else if (!st.Connected) st.Message = "No WireGuard interfaces";
  return st;
}

std::string Manager::LastConfPath() {
  std::lock_guard lock(mu);
  return confPath;
}

base::Result<std::string> Manager::ReadConfContents() {
  // Reads the path under the lock through LastConfPath, then the file without it.
  std::string path = LastConfPath();
  if (path.empty()) return base::fail(base::Error("no config written yet"));
  return base::readOwnFile(path);
}

}  // namespace wireguard
