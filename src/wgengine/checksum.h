// The Internet checksum (RFC 1071) and the splitting of TCP segmentation-offload packets
// that the Linux TUN device hands over when offloads are on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wgengine {

// One's complement sum of the bytes, added to `acc` (not folded).
std::uint64_t checksumAdd(const std::uint8_t* p, std::size_t n, std::uint64_t acc = 0);
// Folds to 16 bits and complements; store the result with memcpy (byte-order neutral).
std::uint16_t checksumFinish(std::uint64_t acc);

// Completes a partial checksum as the offload header asks: sums from `start` to the end
// (the field at start + offset holds the pseudo-header sum) and stores the result there.
bool completeChecksum(std::uint8_t* pkt, std::size_t len, std::size_t start, std::size_t offset);

// Writes segment `index` of a TCP super-packet (headers `hdrLen` long, TCP header at
// `tcpOffset`, payload cut in `mss` pieces) to `out` with its lengths, sequence number,
// flags and checksums fixed. Returns the segment's length, 0 when past the end.
std::size_t tcpSegment(const std::uint8_t* pkt, std::size_t len, std::size_t tcpOffset, std::size_t hdrLen,
                       std::size_t mss, std::size_t index, std::uint8_t* out);

}  // namespace wgengine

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
// ports, header fields and options; in-order sequence number).
bool tcpContinues(const std::uint8_t* first, const TcpShape& firstShape, const TcpShape& prev,
                  const std::uint8_t* next, const TcpShape& nextShape);
// Fixes the headers of a coalesced packet of `len` bytes: IP lengths and checksum, and
// the TCP checksum field set to the pseudo-header sum that the offload completes.
void finishCoalesced(std::uint8_t* pkt, std::size_t len, const TcpShape& shape);

}  // namespace wgengine
