// The UDP side of the engine: one socket for IPv4 and IPv6, batches in and out.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "wgengine/packet.h"

namespace wgengine {

class Bind {
 public:
  virtual ~Bind() = default;
  // Binds the port (0: any) and returns the port in use.
  virtual base::Result<std::uint16_t> open(std::uint16_t port) = 0;
  // Blocks until at least one datagram is there; fills packets[i] with one datagram each
  // and its source endpoint, returns how many. An error once closed. The contents are at
  // packets[i].bytes(): in the packet's own buffer, or (the Linux binding) a view of the
  // binding's buffer that stays valid until the next receive; either may be written.
  virtual base::Result<std::size_t> receive(std::span<Packet> packets) = 0;
  // Sends each packet's contents to its endpoint, from the endpoint's source address
  // when it has one; when that address is gone the packet goes from the address routing
  // picks and its endpoint's source is cleared (the caller may forget it too).
  virtual base::Result<void> send(std::span<Packet> packets) = 0;
  virtual base::Result<void> setMark(std::uint32_t mark) = 0;
  // Idempotent; wakes a blocked receive.
  virtual void close() = 0;
};

// The default binding: a dual-stack UDP socket (IPv4 only where IPv6 is off).
std::unique_ptr<Bind> createDefaultBind();

}  // namespace wgengine
