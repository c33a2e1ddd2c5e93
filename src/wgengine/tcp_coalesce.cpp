/*
 * Helpers for coalescing TCP segments. `tcpShape` accepts only plain in-order-capable TCP data
 * packets and records their header sizes, sequence number and payload. `tcpContinues` compares a
 * candidate against the first packet of a run and the packet just before it. After the payloads
 * are joined, `finishCoalesced` rewrites the length fields, the IPv4 header checksum and the TCP
 * pseudo-header sum for the offload.
 */
#include "wgengine/tcp_coalesce.h"

#include <cstring>

#include "wgengine/checksum.h"

namespace wgengine {

TcpShape tcpShape(const std::uint8_t* pkt, std::size_t len) {
  TcpShape s;
  // 40 bytes is the smallest IPv4 header plus the smallest TCP header.
  if (len < 40) return s;
  int version = pkt[0] >> 4;
  std::size_t ipLen;
  if (version == 4) {
    // The IPv4 header length must be 5 words (no options) and the protocol must be TCP (6).
    if ((pkt[0] & 0x0f) != 5 || pkt[9] != 6) return s;
    // The more-fragments bit and the fragment offset must be zero; DF is allowed.
    if ((pkt[6] & 0x3f) != 0 || pkt[7] != 0) return s;  // fragments
    // The IP total length must match the packet exactly, so trailing bytes are refused.
    if (std::size_t((pkt[2] << 8) | pkt[3]) != len) return s;
    ipLen = 20;
  } else if (version == 6) {
    // TCP must follow the fixed IPv6 header directly; 60 bytes is 40 plus the minimal TCP header.
    if (len < 60 || pkt[6] != 6) return s;
    if (std::size_t((pkt[4] << 8) | pkt[5]) + 40 != len) return s;
    ipLen = 40;
  } else {
    return s;
  }
  const std::uint8_t* tcp = pkt + ipLen;
  // The data offset is counted in 32-bit words, so 5 means 20 bytes.
  std::size_t tcpLen = (tcp[12] >> 4) * 4u;
  if (tcpLen < 20 || ipLen + tcpLen > len) return s;
  std::uint8_t flags = tcp[13];
  if (flags & (0x01 | 0x02 | 0x04 | 0x20 | 0x80 | 0x40)) return s;  // FIN SYN RST URG CWR ECE
  if (!(flags & 0x10)) return s;                                      // ACK
  s.version = version;
  s.tcpOffset = ipLen;
  s.hdrLen = ipLen + tcpLen;
  s.payload = len - s.hdrLen;
  s.seq = (std::uint32_t(tcp[4]) << 24) | (std::uint32_t(tcp[5]) << 16) | (std::uint32_t(tcp[6]) << 8) | tcp[7];
  s.push = (flags & 0x08) != 0;
  // A pure ACK carries nothing to join.
  s.ok = s.payload > 0;
  return s;
}

bool tcpContinues(const std::uint8_t* first, const TcpShape& fs, const TcpShape& prev, const std::uint8_t* next,
                  const TcpShape& ns) {
  if (!ns.ok || ns.version != fs.version || ns.hdrLen != fs.hdrLen) return false;
  // The sequence wraps modulo 2^32. Example: seq 1000 with 1400 bytes of payload expects 2400
  // next.
  if (ns.seq != prev.seq + static_cast<std::uint32_t>(prev.payload)) return false;
  if (fs.version == 4) {
    // Same TOS, TTL, DF and addresses.
    if (first[1] != next[1] || first[8] != next[8] || (first[6] & 0x40) != (next[6] & 0x40)) return false;
    if (std::memcmp(first + 12, next + 12, 8) != 0) return false;
  } else {
    // Same traffic class, flow label, hop limit and addresses.
    if (std::memcmp(first, next, 4) != 0 || first[7] != next[7]) return false;
    if (std::memcmp(first + 8, next + 8, 32) != 0) return false;
  }
  const std::uint8_t* a = first + fs.tcpOffset;
  const std::uint8_t* b = next + ns.tcpOffset;
  // Ports, acknowledgement and data offset, the flags but PSH (which may end a run),
  // window; then the options.
  if (std::memcmp(a, b, 4) != 0 || std::memcmp(a + 8, b + 8, 5) != 0) return false;
  if ((a[13] & ~0x08) != (b[13] & ~0x08) || std::memcmp(a + 14, b + 14, 2) != 0) return false;
  // The options lengths match because both hdrLen values were checked equal.
  return std::memcmp(a + 20, b + 20, fs.hdrLen - fs.tcpOffset - 20) == 0;
}

void finishCoalesced(std::uint8_t* pkt, std::size_t len, const TcpShape& s) {
  if (s.version == 4) {
    pkt[2] = static_cast<std::uint8_t>(len >> 8);
    pkt[3] = static_cast<std::uint8_t>(len);
    // The checksum field is zeroed before the 20-byte header is summed.
    pkt[10] = pkt[11] = 0;
    std::uint16_t c = checksumFinish(checksumAdd(pkt, 20));
    std::memcpy(pkt + 10, &c, 2);
  } else {
    // The IPv6 payload length excludes the fixed 40-byte header.
    pkt[4] = static_cast<std::uint8_t>((len - 40) >> 8);
    pkt[5] = static_cast<std::uint8_t>(len - 40);
  }
  std::uint64_t pseudo = tcpPseudoHeaderSum(pkt, s.version, len - s.tcpOffset);
  // The inverse of checksumFinish's result is the folded pseudo-header sum, which the offload
  // completes over the segment.
  std::uint16_t partial = static_cast<std::uint16_t>(~checksumFinish(pseudo));
  // Bytes 16–17 of the TCP header hold the checksum.
  std::memcpy(pkt + s.tcpOffset + 16, &partial, 2);
}

}  // namespace wgengine
