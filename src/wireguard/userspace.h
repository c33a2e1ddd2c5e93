// The embedded tunnel: our WireGuard engine on a utun device inside this process, with
// the interface's addresses, MTU, routes and DNS applied by the macOS network code. One
// instance at most; a new start first stops the running one, and a failed start leaves
// nothing behind.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "wgengine/device.h"
#include "wgengine/tun.h"
#include "wireguard/conf.h"

namespace wireguard {

// The TURN path carries no more than this; the TUN device and the interface never get more.
inline constexpr int kUserspaceMaxMTU = 1200;

struct userspaceTunnel {
  std::mutex mu;  // serialises close
  std::shared_ptr<wgengine::Device> dev;
  std::shared_ptr<wgengine::Tun> tun;
  std::string name;  // the name the system gave the TUN device
  std::optional<ParsedConf> parsed;  // after the MTU cap

  // Closes the engine device (which closes its TUN device too), then the TUN device.
  void close();
};

// The running instance; read or swapped only under usMu, never held while the engine or
// a tool runs.
extern std::mutex usMu;
extern std::shared_ptr<userspaceTunnel> usTunnel;

// Refuses a config that sends to the local relay while the free-turn client is down.
base::Result<void> checkUserspacePreconditions(const ParsedConf* conf, bool freeTurnRunning);
// Stops any running instance, then builds a new one from the config file; returns the
// interface name. Every failure after the TUN device exists undoes all of it.
base::Result<std::string> startUserspace(const std::string& confPath, bool freeTurnRunning);
// Tears the instance down and restores the network; never fails.
base::Result<void> stopUserspace();
bool userspaceActive();
std::string userspaceIface();

struct userspaceStatsResult {
  std::int64_t rx = 0;
  std::int64_t tx = 0;
  std::string endpoint;
  std::string handshake;  // "1m5s ago"; empty before the first handshake
  bool ok = false;
};
userspaceStatsResult userspaceStats();
// The counters of an engine's get reply as of `now`; `fallbackEndpoint` when it names none.
userspaceStatsResult userspaceStatsFromUAPI(std::string_view state, std::string_view fallbackEndpoint,
                                            base::SystemTime now);

base::Error wrapTUNCreateError(std::string_view name, const base::Error& cause);
// No error stays no error; a ToolError passes unchanged.
base::Result<void> wrapNetConfigError(const base::Result<void>& cause);

}  // namespace wireguard
