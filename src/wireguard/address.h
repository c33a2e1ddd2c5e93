// IP addresses, CIDR blocks and endpoints as the config and the route code use them.
// An IPv4 address written in IPv4-mapped IPv6 form (::ffff:10.0.0.1) counts as IPv4
// everywhere here, so it is printed, masked and routed as the IPv4 address it carries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wireguard {

struct IPAddress {
  bool v4 = true;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4

  int bits() const { return v4 ? 32 : 128; }
  // Dotted decimal, or the compressed lower-case IPv6 form.
  std::string String() const;
  // The address with every bit past `prefix` cleared.
  IPAddress masked(int prefix) const;
  bool isLoopback() const;  // 127.0.0.0/8 or ::1
  bool operator==(const IPAddress&) const = default;
};

// A bare address: dotted decimal without leading zeros, or IPv6 without a zone.
std::optional<IPAddress> parseIP(std::string_view text);

struct CIDR {
  IPAddress ip;     // as written, host bits kept
  int prefix = 0;   // 0..32 or 0..128
  // The network (the masked address) with its prefix: "10.0.0.0/8".
  std::string String() const;
};

// "address/prefix". A mapped IPv4 address with a prefix of 96 or more is the IPv4 block
// with 96 less. Fails with "invalid CIDR address: <text>".
base::Result<CIDR> parseCIDR(std::string_view text);

// An interface address: a bare address (as a /32 or /128) or a CIDR block.
struct InterfaceAddress {
  IPAddress ip;      // as written, not masked
  int prefix = 0;
  std::string cidr;  // bare: address + "/32" or "/128"; block: the masked network
};
// Fails with "invalid address %q" for a bare text that is no address, or the CIDR error.
base::Result<InterfaceAddress> NormalizeAddress(std::string_view text);

// A route destination. `cidr` is canonical: "10.1.2.3/8" becomes "10.0.0.0/8", a bare
// address becomes a host route.
struct RouteDestination {
  IPAddress ip;  // as written
  std::string cidr;
};
// Fails with "invalid route %q" for a bare text that is no address, or the CIDR error.
base::Result<RouteDestination> parseRouteCIDR(std::string_view text);

// "host:port" or "[host]:port"; the port may be empty, the host may not contain ":"
// unless bracketed.
struct HostPort {
  std::string host, port;
};
base::Result<HostPort> splitHostPort(std::string_view text);

// True for an endpoint on this machine: "localhost" or an address in 127.0.0.0/8 or ::1,
// with or without a port. Other host names are false even when they would resolve there.
bool IsLoopbackEndpoint(std::string_view endpoint);

}  // namespace wireguard
