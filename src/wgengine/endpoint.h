// A peer's UDP address: IPv4 or IPv6, with port.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

struct sockaddr;
struct sockaddr_storage;

namespace wgengine {

struct Endpoint {
  int family = 0;  // 0 (none), 4 or 6
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
  // Our own address that the peer's last datagram arrived on, and its interface: replies
  // leave from it, so a peer that wrote to our second address, or to one on another
  // interface than the default route's, hears back from that address. Unknown (0) for
  // an endpoint set by configuration.
  int sourceFamily = 0;
  std::array<std::uint8_t, 16> source{};
  int sourceInterface = 0;

  bool hasSource() const { return sourceFamily != 0; }
  void clearSource() {
    sourceFamily = 0;
    source = {};
    sourceInterface = 0;
  }

  bool valid() const { return family != 0; }
  // "203.0.113.5:51820", "[fd00::1]:51820"; empty when none.
  std::string toString() const;
  // The address bytes followed by the port, what a cookie is bound to.
  std::size_t sourceBytes(std::uint8_t out[18]) const;
  const std::uint8_t* addrBytes() const { return addr.data(); }
  bool operator==(const Endpoint&) const = default;

  // Fills an IPv6 socket address (IPv4 mapped when `mapped`) or an IPv4 one.
  unsigned toSockaddr(sockaddr_storage& out, bool mapped) const;
  static Endpoint fromSockaddr(const sockaddr* sa);
};

// "host:port" with numeric hosts ("[v6]:port" for IPv6); wg resolves names before it sends.
base::Result<Endpoint> parseEndpoint(std::string_view text);

}  // namespace wgengine
