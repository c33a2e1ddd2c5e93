// The TUN device under the engine. Linux: /dev/net/tun; macOS: the utun control socket.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "wgengine/packet.h"

namespace wgengine {

class Tun {
 public:
  virtual ~Tun() = default;
  // Waits a short while for packets; fills packets[i] at offset kHeadroom and returns
  // how many (0 when none came). An error once the device is closed.
  virtual base::Result<std::size_t> read(std::span<Packet> packets) = 0;
  // Writes each packet's contents (bytes(), length) as one IP packet.
  virtual base::Result<void> write(std::span<Packet> packets) = 0;
  virtual base::Result<std::string> name() = 0;
  virtual int mtu() = 0;
  // Idempotent; wakes a blocked read.
  virtual void close() = 0;
};

// Creates a TUN device named `name` ("%d" lets the system choose the number) with `mtu`.
base::Result<std::unique_ptr<Tun>> createTun(const std::string& name, int mtu);

}  // namespace wgengine
