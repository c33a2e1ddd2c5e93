/*
 * Runs the embedded WireGuard engine on a TUN device and keeps the running instance in one slot
 * guarded by usMu. A start reads and parses the config, checks it, stops any running instance,
 * caps the MTU, then builds step by step into a StartState; a failure at any step hands that
 * partial state to the teardown, and only a complete build is published to the slot. A stop takes
 * the instance out of the slot, undoes its network configuration, closes the device, drops its
 * journal entries and restores the network. Statistics come from the engine's UAPI text, and TUN
 * or network failures that look like missing rights become ToolErrors coded "wg_needs_admin".
 */
#include "wireguard/userspace.h"
#include "wireguard/userspace_internal.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "wgengine/bind.h"
#include "wgengine/device.h"
#include "wgengine/logger.h"
#include "wgengine/tun.h"
#include "wireguard/address.h"
#include "wireguard/net_routes.h"
#include "wireguard/status.h"

namespace wireguard {

namespace {

// The name we ask for and the name in our messages. "%d" lets the system pick the
// number, as a bare "utun" does on macOS; on Linux it keeps the "utunN" form.
constexpr char kUtunRequest[] = "utun%d";
constexpr char kUtunName[] = "utun";

}  // namespace

// Filled in build order, so the teardown can tell how far a start got: an empty name means no TUN
// device was named, and a null dev means only the TUN device needs closing.
struct Userspace::StartState {
  std::string name;
  std::optional<ParsedConf> conf;
  std::shared_ptr<wgengine::Tun> tun;
  std::shared_ptr<wgengine::Device> dev;
};

// Expects st.conf to be set and its MTU already capped. Each failing step returns at once and
// leaves in st what it built so far.
base::Result<std::string> Userspace::buildUserspace(StartState& st) {
  const ParsedConf& conf = *st.conf;
  auto tun = wgengine::createTun(kUtunRequest, conf.MTU);
  if (!tun) return base::fail(wrapTUNCreateError(kUtunName, tun.error()));
  st.tun = std::move(*tun);

  auto name = st.tun->name();
  if (!name) return base::failf("TUN name: %w", name.error());
  st.name = *name;

  auto logger = std::make_shared<wgengine::Logger>(wgengine::LogLevel::Error, base::sprintf("(%s) ", st.name));
  st.dev = std::make_shared<wgengine::Device>(st.tun, wgengine::createDefaultBind(), logger);

  if (auto r = st.dev->ipcSet(conf.UAPI); !r) return base::failf("apply WireGuard config: %w", r.error());
  if (auto r = st.dev->up(); !r) return base::failf("%s device Up: %w", wgengine::kEngineName, r.error());

  // A TableOff config gets no addresses or routes from here, and its teardown skips clearNetConfig
  // to match.
  if (!conf.TableOff) {
    if (auto r = wrapNetConfigError(net_.applyNetConfig(st.name, conf)); !r) return base::fail(r.error());
  }
  return st.name;
}

void Userspace::teardownFailedStart(StartState& st, const base::Error& err) {
  base::logf("wireguard: userspace activate failed; atomic teardown iface=%q: %v", st.name, err);
  if (!st.name.empty() && st.conf && !st.conf->TableOff) (void)net_.clearNetConfig(st.name, &*st.conf);
  (void)net_.restoreDarwinNetwork("", true);
  if (st.dev) st.dev->close();
  else if (st.tun) st.tun->close();
  // The device took its addresses and routes with it.
  if (!st.name.empty()) {
    net_.journal().forgetAddressesOn(st.name);
    net_.journal().forgetRoutesOn(st.name);
  }
}

std::shared_ptr<userspaceTunnel> Userspace::current() {
  std::lock_guard lock(usMu);
  return usTunnel;
}

namespace {

// Only plain decimal digits count; a sign, any other character, an empty string or overflow gives
// nothing. Overflow check: with v = 922337203685477580, a last digit 7 gives INT64_MAX, while 8
// fails because (INT64_MAX - 8) / 10 = 922337203685477579 is below v.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Each pointer is reset after closing, so a second close does nothing.
void userspaceTunnel::close() {
  std::lock_guard lock(mu);
  if (dev) {
    dev->close();
    dev.reset();
  }
  if (tun) {
    tun->close();
    tun.reset();
  }
}

// A loopback Endpoint only works while free-turn's local listener is running, so such a config is
// refused with the "wg_freeturn_down" code.
base::Result<void> checkUserspacePreconditions(const ParsedConf* conf, bool freeTurnRunning) {
  if (conf == nullptr) return base::fail(base::Error("nil WireGuard config"));
  if (IsLoopbackEndpoint(conf->Endpoint) && !freeTurnRunning) {
    ToolError te;
    te.Code = "wg_freeturn_down";
    te.UserMessage = "Kelvo Vodo tunnel is not running. Start the Kelvo Vodo tunnel before connecting.";
    te.Message = "refusing userspace WireGuard: Endpoint is loopback (TurnMode) but free-turn is not running";
    return base::fail(te.toError());
  }
  return {};
}

base::Result<std::string> Userspace::startUserspace(const std::string& confPath, bool freeTurnRunning) {
  auto text = base::readOwnFile(confPath);
  if (!text) return base::fail(text.error());
  auto parsed = ParseConf(*text);
  if (!parsed) return base::fail(parsed.error());
  if (auto r = checkUserspacePreconditions(&*parsed, freeTurnRunning); !r) return base::fail(r.error());

  (void)stopUserspace();

  // An unset or non-positive MTU takes kDefaultMTU; either way a value above kUserspaceMaxMTU is
  // cut, so 1420 becomes 1200 and 1000 stays 1000.
  int mtu = parsed->MTU > 0 ? parsed->MTU : kDefaultMTU;
  if (mtu > kUserspaceMaxMTU) mtu = kUserspaceMaxMTU;
  parsed->MTU = mtu;

  StartState st;
  st.conf = std::move(*parsed);
  auto built = buildUserspace(st);
  if (!built) {
    teardownFailedStart(st, built.error());
    return built;
  }

  // The tunnel is published only after every build step has succeeded, so the slot never holds a
  // half-built instance.
  auto tunnel = std::make_shared<userspaceTunnel>();
  tunnel->dev = st.dev;
  tunnel->tun = st.tun;
  tunnel->name = st.name;
  tunnel->parsed = st.conf;
  {
    std::lock_guard lock(usMu);
    usTunnel = tunnel;
  }
  base::logf("wireguard: userspace up iface=%s endpoint=%s", st.name, st.conf->Endpoint);
  return st.name;
}

// The slot is emptied under usMu before any teardown starts, so concurrent callers already see no
// tunnel while it is being closed.
base::Result<void> Userspace::stopUserspace(bool promptAllowed) {
  std::shared_ptr<userspaceTunnel> tunnel;
  {
    std::lock_guard lock(usMu);
    tunnel = std::exchange(usTunnel, nullptr);
  }
  if (tunnel) {
    base::logf("wireguard: stopUserspace iface=%s", tunnel->name);
    if (!tunnel->parsed || tunnel->parsed->TableOff) (void)net_.restoreDarwinNetwork("", promptAllowed);
    else (void)net_.clearNetConfig(tunnel->name, &*tunnel->parsed);
    tunnel->close();
    // The device took its addresses and routes with it.
    net_.journal().forgetAddressesOn(tunnel->name);
    net_.journal().forgetRoutesOn(tunnel->name);
  }
  (void)net_.restoreDarwinNetwork("", promptAllowed);
  return {};
}

bool Userspace::userspaceActive() { return current() != nullptr; }

std::string Userspace::userspaceIface() {
  auto t = current();
  return t ? t->name : std::string();
}

// Reads "key=value" lines; lines without '=' are skipped and a repeated key overwrites the earlier
// one. A handshake at sec with now at sec + 65.4 s rounds to 65 s and gives "1m5s ago"; an age
// below zero is shown as zero, and a zero or unreadable time gives "". The result is always ok,
// and the fallback endpoint fills in only when no endpoint line was seen.
UserspaceStatsResult userspaceStatsFromUAPI(std::string_view state, std::string_view fallbackEndpoint,
                                            base::SystemTime now) {
  UserspaceStatsResult out;
  for (const std::string& line : base::split(state, "\n")) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "endpoint") {
      out.endpoint = value;
    } else if (key == "rx_bytes") {
      out.rx = parseInt64(value).value_or(0);
    } else if (key == "tx_bytes") {
      out.tx = parseInt64(value).value_or(0);
    } else if (key == "last_handshake_time_sec") {
      std::int64_t sec = parseInt64(value).value_or(0);
      if (sec > 0) {
        double age = std::chrono::duration<double>(now - base::SystemTime(std::chrono::seconds(sec))).count();
        auto whole = static_cast<std::int64_t>(std::llround(age));
        if (whole < 0) whole = 0;
        out.handshake = base::formatDuration(std::chrono::seconds(whole)) + " ago";
      } else {
        out.handshake.clear();
      }
    }
  }
  if (out.endpoint.empty()) out.endpoint = std::string(fallbackEndpoint);
  out.ok = true;
  return out;
}

// No tunnel, no device or a failed ipcGet gives the default result with ok false. The device
// pointer is copied under the tunnel's mu, so a concurrent close cannot reset it while the UAPI
// state is read.
UserspaceStatsResult Userspace::userspaceStats() {
  auto tunnel = current();
  if (!tunnel) return {};
  std::shared_ptr<wgengine::Device> dev;
  std::string fallback;
  {
    std::lock_guard lock(tunnel->mu);
    dev = tunnel->dev;
    if (tunnel->parsed) fallback = tunnel->parsed->Endpoint;
  }
  if (!dev) return {};
  auto state = dev->ipcGet();
  if (!state) return {};
  return userspaceStatsFromUAPI(*state, fallback, base::clock().now());
}

// A cause that looks like missing rights becomes a "wg_needs_admin" ToolError that keeps the
// cause; any other cause becomes a plain error with an admin hint appended to its text.
base::Error wrapTUNCreateError(std::string_view name, const base::Error& cause) {
  std::string text = base::sprintf("create TUN %q failed: %v", name, cause);
  if (looksLikePrivilegeError(cause)) {
    ToolError te;
    te.Code = "wg_needs_admin";
    te.NeedsAdmin = true;
    te.UserMessage =
        "Could not create a utun interface. Run the app with sudo/admin rights, or use External mode with WireGuard.app.";
    te.Message = text;
    return te.toError(cause);
  }
  return base::errorf("%s (may need admin/root)", text);
}

// An error that already carries a ToolError is returned unchanged, so its code and user message
// are not replaced by the generic admin message below.
base::Result<void> wrapNetConfigError(const base::Result<void>& cause) {
  if (cause) return {};
  const base::Error& err = cause.error();
  if (err.is<ToolError>()) return cause;
  if (looksLikePrivilegeError(err)) {
    ToolError te;
    te.Code = "wg_needs_admin";
    te.NeedsAdmin = true;
    te.UserMessage =
        "Administrator rights are required to configure utun addresses and routes on macOS. Run the app with sudo, "
        "or use External mode with WireGuard.app / wg-quick.";
    te.Message = "configure interface addresses/routes: " + err.message();
    te.Detail = err.message();
    return base::fail(te.toError(err));
  }
  return base::failf("configure interface addresses/routes: %w", err);
}

}  // namespace wireguard
