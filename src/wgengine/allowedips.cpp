/*
 * Parses and prints the address prefixes that AllowedIps uses as keys. parsePrefix tries IPv4
 * first, then IPv6, and takes the full address length when no "/bits" is given. It clears host
 * bits, so two spellings of one network give equal IpPrefix values.
 */
#include "wgengine/allowedips.h"

#include <arpa/inet.h>

#include "base/format.h"
#include "base/parse_int.h"

namespace wgengine {

std::string IpPrefix::toString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == 4 ? AF_INET : AF_INET6, addr.data(), buf, sizeof buf);
  return base::sprintf("%s/%d", buf, bits);
}

base::Result<IpPrefix> parsePrefix(std::string_view text) {
  IpPrefix p;
  std::string s(text);
  std::string addr = s;
  int bits = -1;
  if (auto slash = s.find('/'); slash != std::string::npos) {
    addr = s.substr(0, slash);
    std::string b = s.substr(slash + 1);
    // More than three characters is refused before parsing, so "/0128" fails and a huge number is
    // never converted.
    auto parsed = b.size() > 3 ? std::nullopt : base::parseInt<int>(b);
    if (!parsed || *parsed < 0) return base::failf("invalid prefix %q", text);
    bits = *parsed;
  }
  if (inet_pton(AF_INET, addr.c_str(), p.addr.data()) == 1) {
    p.family = 4;
    if (bits < 0) bits = 32;
    if (bits > 32) return base::failf("invalid prefix %q", text);
  } else if (inet_pton(AF_INET6, addr.c_str(), p.addr.data()) == 1) {
    p.family = 6;
    if (bits < 0) bits = 128;
    if (bits > 128) return base::failf("invalid prefix %q", text);
  } else {
    return base::failf("invalid prefix %q", text);
  }
  p.bits = bits;
  for (int i = 0; i < 16; ++i) {
    int keep = bits - i * 8;
    std::uint8_t mask = keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - keep));
    p.addr[i] &= mask;
  }
  return p;
}

}  // namespace wgengine
