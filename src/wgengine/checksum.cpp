/*
 * Computes the Internet one's complement checksum and uses it to rewrite TCP packets in two
 * directions: tcpSegment cuts one large TCP packet into MSS-sized segments, while tcpShape,
 * tcpContinues and finishCoalesced decide whether consecutive packets of a flow can merge and then
 * fix the merged headers. checksumAdd returns an unfolded accumulator, so sums over several ranges
 * can be chained before checksumFinish folds and complements once. For example, the pseudo-header
 * sum is passed as the starting value for the TCP bytes. Fields are summed in host order and
 * stored back with memcpy; a one's complement sum gives the same bytes either way.
 */
#include "wgengine/checksum.h"

#include <algorithm>
#include <cstring>

namespace wgengine {

// Each 32-byte block is read as four 64-bit words, and both 32-bit halves of each are added, so
// bytes keep their place in 16-bit words. The tail is then summed in 4-byte and 2-byte pieces.
std::uint64_t checksumAdd(const std::uint8_t* p, std::size_t n, std::uint64_t acc) {
  // 32-bit halves of 64-bit words into four independent 64-bit sums (no carry is lost
  // below 2^31 words, far past any packet); the sums do not wait on each other, and the
  // compiler turns the loop into vector adds.
  std::uint64_t sums[4] = {acc, 0, 0, 0};
  while (n >= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, 32);
    for (int k = 0; k < 4; ++k) sums[k] += (w[k] & 0xffffffffu) + (w[k] >> 32);
    p += 32;
    n -= 32;
  }
  acc = sums[0] + sums[1] + sums[2] + sums[3];
  while (n >= 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    acc += v;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    acc += v;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // An odd last byte counts as the first byte of a word padded with a zero byte: 0xAB is summed
    // as bytes AB 00.
    std::uint8_t last[2] = {p[0], 0};
    std::uint16_t v;
    std::memcpy(&v, last, 2);
    acc += v;
  }
  return acc;
}

std::uint16_t checksumFinish(std::uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}

bool completeChecksum(std::uint8_t* pkt, std::size_t len, std::size_t start, std::size_t offset) {
  // Returns false without writing unless the 2-byte field lies inside the packet.
  if (start >= len || start + offset + 2 > len) return false;
  // The field already holds the pseudo-header sum, so summing over it includes that sum.
  std::uint16_t c = checksumFinish(checksumAdd(pkt + start, len - start));
  std::memcpy(pkt + start + offset, &c, 2);
  return true;
}

std::size_t tcpSegment(const std::uint8_t* pkt, std::size_t len, std::size_t tcpOffset, std::size_t hdrLen,
                       std::size_t mss, std::size_t index, std::uint8_t* out) {
  if (hdrLen > len || mss == 0) return 0;
  std::size_t payload = len - hdrLen;
  std::size_t begin = index * mss;
  // Past the payload gives 0, except that a header-only packet still yields segment 0. For a
  // payload of 3000 and an mss of 1400, indices 0, 1 and 2 give 1400, 1400 and 200 bytes; index 3
  // starts at 4200 and gives 0.
  if (begin >= payload && !(payload == 0 && index == 0)) return 0;
  std::size_t segLen = std::min(mss, payload - begin);
  bool last = begin + segLen >= payload;
  std::memcpy(out, pkt, hdrLen);
  std::memcpy(out + hdrLen, pkt + hdrLen + begin, segLen);
  std::size_t total = hdrLen + segLen;
  // Any version other than 4 is handled as IPv6 with a 40-byte header.
  int version = pkt[0] >> 4;
  std::uint8_t pseudo[40] = {};
  std::size_t pseudoLen;
  std::size_t tcpLen = total - tcpOffset;
  if (version == 4) {
    out[2] = static_cast<std::uint8_t>(total >> 8);
    out[3] = static_cast<std::uint8_t>(total);
    // Each segment's IP ID is the original plus its index, wrapping at 16 bits.
    std::uint16_t id = static_cast<std::uint16_t>(((pkt[4] << 8) | pkt[5]) + index);
    out[4] = static_cast<std::uint8_t>(id >> 8);
    out[5] = static_cast<std::uint8_t>(id);
    out[10] = out[11] = 0;
    std::size_t ihl = (pkt[0] & 0x0f) * 4u;
    std::uint16_t c = checksumFinish(checksumAdd(out, ihl));
    std::memcpy(out + 10, &c, 2);
    // The IPv4 pseudo-header is source and destination (8 bytes), a zero byte, protocol 6, and the
    // TCP length.
    std::memcpy(pseudo, out + 12, 8);
    pseudo[9] = 6;
    pseudo[10] = static_cast<std::uint8_t>(tcpLen >> 8);
    pseudo[11] = static_cast<std::uint8_t>(tcpLen);
    pseudoLen = 12;
  } else {
    std::size_t plen = total - 40;
    out[4] = static_cast<std::uint8_t>(plen >> 8);
    out[5] = static_cast<std::uint8_t>(plen);
    // The IPv6 pseudo-header is both addresses (32 bytes), a 4-byte TCP length, three zero bytes,
    // and next header 6.
    std::memcpy(pseudo, out + 8, 32);
    pseudo[34] = static_cast<std::uint8_t>(tcpLen >> 8);
    pseudo[35] = static_cast<std::uint8_t>(tcpLen);
    pseudo[39] = 6;
    pseudoLen = 40;
  }
  std::uint8_t* tcp = out + tcpOffset;
  std::uint32_t seq = (std::uint32_t(tcp[4]) << 24) | (std::uint32_t(tcp[5]) << 16) | (std::uint32_t(tcp[6]) << 8) | tcp[7];
  // The sequence number advances by the payload bytes before this segment, modulo 2^32.
  seq += static_cast<std::uint32_t>(begin);
  tcp[4] = static_cast<std::uint8_t>(seq >> 24);
  tcp[5] = static_cast<std::uint8_t>(seq >> 16);
  tcp[6] = static_cast<std::uint8_t>(seq >> 8);
  tcp[7] = static_cast<std::uint8_t>(seq);
  if (!last) tcp[13] &= static_cast<std::uint8_t>(~0x09);  // FIN and PSH only on the last
  if (index != 0) tcp[13] &= static_cast<std::uint8_t>(~0x80);  // CWR only on the first
  // The field is zeroed so the sum covers the header and payload, starting from the pseudo-header
  // sum.
  tcp[16] = tcp[17] = 0;
  std::uint16_t c = checksumFinish(checksumAdd(tcp, tcpLen, checksumAdd(pseudo, pseudoLen)));
  std::memcpy(tcp + 16, &c, 2);
  return total;
}

}  // namespace wgengine

namespace wgengine {

TcpShape tcpShape(const std::uint8_t* pkt, std::size_t len) {
  TcpShape s;
  // 40 bytes are the smallest IPv4 and TCP headers together; IPv6 needs 60.
  if (len < 40) return s;
  int version = pkt[0] >> 4;
  std::size_t ipLen;
  if (version == 4) {
    if ((pkt[0] & 0x0f) != 5 || pkt[9] != 6) return s;
    // The mask covers the more-fragments flag and the top offset bits; don't-fragment (0x40) is
    // allowed.
    if ((pkt[6] & 0x3f) != 0 || pkt[7] != 0) return s;  // fragments
    // The IP length must equal len exactly, so trailing bytes are refused.
    if (std::size_t((pkt[2] << 8) | pkt[3]) != len) return s;
    ipLen = 20;
  } else if (version == 6) {
    // Next header must be TCP directly, which refuses any extension header.
    if (len < 60 || pkt[6] != 6) return s;
    if (std::size_t((pkt[4] << 8) | pkt[5]) + 40 != len) return s;
    ipLen = 40;
  } else {
    return s;
  }
  const std::uint8_t* tcp = pkt + ipLen;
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
  // A packet with no payload, such as a pure ACK, is never coalesced.
  s.ok = s.payload > 0;
  return s;
}

bool tcpContinues(const std::uint8_t* first, const TcpShape& fs, const TcpShape& prev, const std::uint8_t* next,
                  const TcpShape& ns) {
  if (!ns.ok || ns.version != fs.version || ns.hdrLen != fs.hdrLen) return false;
  // Sequence numbers must be in order: after seq 1000 with 1400 bytes, the next must be 2400
  // (uint32 arithmetic wraps).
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
  // Ports, acknowledgement, data offset and flags, window; then the options.
  if (std::memcmp(a, b, 4) != 0 || std::memcmp(a + 8, b + 8, 8) != 0) return false;
  // All flags must match except PSH.
  if ((a[13] & ~0x08) != (b[13] & ~0x08)) return false;
  // Equal hdrLen was checked first, so both option areas have the same length.
  return std::memcmp(a + 20, b + 20, fs.hdrLen - fs.tcpOffset - 20) == 0;
}

void finishCoalesced(std::uint8_t* pkt, std::size_t len, const TcpShape& s) {
  std::size_t tcpLen = len - s.tcpOffset;
  std::uint8_t pseudo[40] = {};
  std::size_t pseudoLen;
  if (s.version == 4) {
    pkt[2] = static_cast<std::uint8_t>(len >> 8);
    pkt[3] = static_cast<std::uint8_t>(len);
    pkt[10] = pkt[11] = 0;
    std::uint16_t c = checksumFinish(checksumAdd(pkt, 20));
    std::memcpy(pkt + 10, &c, 2);
    std::memcpy(pseudo, pkt + 12, 8);
    pseudo[9] = 6;
    pseudo[10] = static_cast<std::uint8_t>(tcpLen >> 8);
    pseudo[11] = static_cast<std::uint8_t>(tcpLen);
    pseudoLen = 12;
  } else {
    pkt[4] = static_cast<std::uint8_t>((len - 40) >> 8);
    pkt[5] = static_cast<std::uint8_t>(len - 40);
    std::memcpy(pseudo, pkt + 8, 32);
    pseudo[34] = static_cast<std::uint8_t>(tcpLen >> 8);
    pseudo[35] = static_cast<std::uint8_t>(tcpLen);
    pseudo[39] = 6;
    pseudoLen = 40;
  }
  // Complementing checksumFinish's result gives back the folded pseudo-header sum, uncomplemented,
  // for the offload to complete.
  std::uint16_t partial = static_cast<std::uint16_t>(~checksumFinish(checksumAdd(pseudo, pseudoLen)));
  std::memcpy(pkt + s.tcpOffset + 16, &partial, 2);
}

}  // namespace wgengine
