// The joining of in-order TCP segments of one flow into one packet that the Linux TUN
// device takes with an offload header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wgengine {

// What coalescing needs to know of a TCP packet; ok is false for anything else (other
// protocols, IPv4 options or fragments, IPv6 extension headers, SYN/FIN/RST/URG).
struct TcpShape {
  bool ok = false;
  int version = 0;
  std::size_t tcpOffset = 0;  // IP header length
  std::size_t hdrLen = 0;     // IP and TCP headers
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  bool push = false;
};
TcpShape tcpShape(const std::uint8_t* pkt, std::size_t len);
// True when `next` continues the flow of `first` right after `prev` (same addresses,
// ports, header fields and options, the flags but PSH; in-order sequence number).
bool tcpContinues(const std::uint8_t* first, const TcpShape& firstShape, const TcpShape& prev,
                  const std::uint8_t* next, const TcpShape& nextShape);
// Fixes the headers of a coalesced packet of `len` bytes: IP lengths and checksum, and
// the TCP checksum field set to the pseudo-header sum that the offload completes.
void finishCoalesced(std::uint8_t* pkt, std::size_t len, const TcpShape& shape);

}  // namespace wgengine
