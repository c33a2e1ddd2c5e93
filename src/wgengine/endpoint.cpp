/*
 * Converts a peer's UDP address between "host:port" text, socket addresses and the
 * address-and-port bytes a cookie is bound to. IPv4-mapped IPv6 addresses are folded to family 4
 * when parsed or read from a socket address, and toSockaddr expands them again when `mapped` is
 * asked. As a result one Endpoint compares equal whichever form it arrived in.
 */
#include "wgengine/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/format.h"
#include "base/parse_int.h"

namespace wgengine {

namespace {
// The ::ffff:0:0/96 prefix of IPv4-mapped IPv6 addresses.
const std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

std::string Endpoint::toString() const {
  if (!valid()) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == 4) {
    inet_ntop(AF_INET, addr.data(), buf, sizeof buf);
    return base::sprintf("%s:%d", buf, port);
  }
  inet_ntop(AF_INET6, addr.data(), buf, sizeof buf);
  return base::sprintf("[%s]:%d", buf, port);
}

std::size_t Endpoint::sourceBytes(std::uint8_t out[18]) const {
  std::size_t n = family == 4 ? 4 : 16;
  std::memcpy(out, addr.data(), n);
  out[n] = static_cast<std::uint8_t>(port >> 8);
  out[n + 1] = static_cast<std::uint8_t>(port);
  return n + 2;
}

// Returns the socket address length. With `mapped`, an IPv4 peer becomes ::ffff:a.b.c.d inside an
// IPv6 socket address.
unsigned Endpoint::toSockaddr(sockaddr_storage& out, bool mapped) const {
  std::memset(&out, 0, sizeof out);
  if (family == 4 && !mapped) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, addr.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  if (family == 4) {
    std::memcpy(&sin6->sin6_addr, kMappedPrefix, 12);
    std::memcpy(reinterpret_cast<std::uint8_t*>(&sin6->sin6_addr) + 12, addr.data(), 4);
  } else {
    std::memcpy(&sin6->sin6_addr, addr.data(), 16);
  }
  return sizeof(sockaddr_in6);
}

// Any family other than AF_INET and AF_INET6 leaves family 0, an invalid endpoint.
Endpoint Endpoint::fromSockaddr(const sockaddr* sa) {
  Endpoint e;
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    e.family = 4;
    std::memcpy(e.addr.data(), &sin->sin_addr, 4);
    e.port = ntohs(sin->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* a = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
    if (std::memcmp(a, kMappedPrefix, 12) == 0) {
      e.family = 4;
      std::memcpy(e.addr.data(), a + 12, 4);
    } else {
      e.family = 6;
      std::memcpy(e.addr.data(), a, 16);
    }
    e.port = ntohs(sin6->sin6_port);
  }
  return e;
}

base::Result<Endpoint> parseEndpoint(std::string_view text) {
  std::string s(text);
  std::string host, port;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return base::failf("invalid endpoint %q", text);
    }
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    // Without brackets, the last colon splits off the port and any other colon is refused. So
    // "fd00::1:51820" fails, and IPv6 must be bracketed.
    auto colon = s.rfind(':');
    if (colon == std::string::npos) return base::failf("invalid endpoint %q: missing port", text);
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.find(':') != std::string::npos) return base::failf("invalid endpoint %q", text);
  }
  // More than five characters is refused before parsing, so "000080" fails although its value
  // fits.
  auto p = port.size() > 5 ? std::nullopt : base::parseInt<std::uint16_t>(port);
  if (!p) return base::failf("invalid endpoint %q: bad port", text);
  Endpoint e;
  e.port = *p;
  // "[fe80::1%eth0]:51820" keeps host "fe80::1".
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);  // zone ids are not kept
  if (inet_pton(AF_INET, host.c_str(), e.addr.data()) == 1) {
    e.family = 4;
  } else if (inet_pton(AF_INET6, host.c_str(), e.addr.data()) == 1) {
    e.family = 6;
    if (std::memcmp(e.addr.data(), kMappedPrefix, 12) == 0) {
      std::memmove(e.addr.data(), e.addr.data() + 12, 4);
      std::memset(e.addr.data() + 4, 0, 12);
      e.family = 4;
    }
  } else {
    return base::failf("invalid endpoint %q: not a numeric address", text);
  }
  return e;
}

}  // namespace wgengine
