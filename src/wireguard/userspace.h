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

#include "base/error.h"
#include "wireguard/conf.h"
#include "wireguard/net_state.h"

namespace wgengine {
class Device;
class Tun;
}  // namespace wgengine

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

struct UserspaceStatsResult {
  std::int64_t rx = 0;
  std::int64_t tx = 0;
  std::string endpoint;
  std::string handshake;  // "1m5s ago"; empty before the first handshake
  bool ok = false;
};

// The one embedded tunnel of a tunnel manager: at most one instance, which configures
// the machine's network through the manager's DarwinNet.
class Userspace {
 public:
  explicit Userspace(DarwinNet& net) : net_(net) {}
  Userspace(const Userspace&) = delete;
  Userspace& operator=(const Userspace&) = delete;

  // Stops any running instance, then builds a new one from the config file; returns the
  // interface name. Every failure after the TUN device exists undoes all of it.
  base::Result<std::string> startUserspace(const std::string& confPath, bool freeTurnRunning);
  // Tears the instance down and restores the network; never fails. Without the prompt,
  // what needs the administrator is left to the caller's own restore (the emergency path
  // asks once for all of it).
  base::Result<void> stopUserspace(bool promptAllowed = true);
  bool userspaceActive();
  std::string userspaceIface();
  UserspaceStatsResult userspaceStats();
  // The running instance (tests).
  std::shared_ptr<userspaceTunnel> current();

 private:
  // What a start has built so far, for the failure teardown.
  struct StartState;
  base::Result<std::string> buildUserspace(StartState& st);
  // Undoes everything a failed start left: interface configuration, routes, DNS, the
  // default route, then the device.
  void teardownFailedStart(StartState& st, const base::Error& err);

  DarwinNet& net_;
  // Guards the slot; held only to read or swap it, never while the engine or a tool runs.
  std::mutex usMu;
  std::shared_ptr<userspaceTunnel> usTunnel;
};

}  // namespace wireguard
