/*
 * Cuts one segment out of a TCP super-packet. It copies the shared headers and that segment's
 * slice of payload into out, then rewrites the IP length (and for IPv4 the ID and header
 * checksum), moves the TCP sequence number forward by the slice's offset, and recomputes the TCP
 * checksum over the pseudo-header. Callers step index from 0 until it returns 0.
 */
#include "wgengine/tcp_segment.h"

#include <algorithm>
#include <cstring>

#include "wgengine/checksum.h"

namespace wgengine {

std::size_t tcpSegment(const std::uint8_t* pkt, std::size_t len, std::size_t tcpOffset, std::size_t hdrLen,
                       std::size_t mss, std::size_t index, std::uint8_t* out) {
  if (hdrLen > len || mss == 0) return 0;
  std::size_t payload = len - hdrLen;
  std::size_t begin = index * mss;
  // A packet with only headers still yields one segment at index 0. Otherwise, any index that
  // starts at or past the end of the payload returns 0. For example, with a payload of 3000 and
  // mss 1400, index 2 starts at 2800 and gets 200 bytes, and index 3 returns 0.
  if (begin >= payload && !(payload == 0 && index == 0)) return 0;
  std::size_t segLen = std::min(mss, payload - begin);
  bool last = begin + segLen >= payload;
  std::memcpy(out, pkt, hdrLen);
  std::memcpy(out + hdrLen, pkt + hdrLen + begin, segLen);
  std::size_t total = hdrLen + segLen;
  int version = pkt[0] >> 4;
  std::size_t tcpLen = total - tcpOffset;
  if (version == 4) {
    out[2] = static_cast<std::uint8_t>(total >> 8);
    out[3] = static_cast<std::uint8_t>(total);
    // Each segment carries the original IPv4 ID plus its index, wrapping at 16 bits.
    std::uint16_t id = static_cast<std::uint16_t>(((pkt[4] << 8) | pkt[5]) + index);
    out[4] = static_cast<std::uint8_t>(id >> 8);
    out[5] = static_cast<std::uint8_t>(id);
    out[10] = out[11] = 0;
    std::size_t ihl = (pkt[0] & 0x0f) * 4u;
    std::uint16_t c = checksumFinish(checksumAdd(out, ihl));
    std::memcpy(out + 10, &c, 2);
  } else {
    std::size_t plen = total - 40;
    out[4] = static_cast<std::uint8_t>(plen >> 8);
    out[5] = static_cast<std::uint8_t>(plen);
  }
  std::uint8_t* tcp = out + tcpOffset;
  std::uint32_t seq = (std::uint32_t(tcp[4]) << 24) | (std::uint32_t(tcp[5]) << 16) | (std::uint32_t(tcp[6]) << 8) | tcp[7];
  seq += static_cast<std::uint32_t>(begin);
  tcp[4] = static_cast<std::uint8_t>(seq >> 24);
  tcp[5] = static_cast<std::uint8_t>(seq >> 16);
  tcp[6] = static_cast<std::uint8_t>(seq >> 8);
  tcp[7] = static_cast<std::uint8_t>(seq);
  if (!last) tcp[13] &= static_cast<std::uint8_t>(~0x09);  // FIN and PSH only on the last
  if (index != 0) tcp[13] &= static_cast<std::uint8_t>(~0x80);  // CWR only on the first
  tcp[16] = tcp[17] = 0;
  std::uint16_t c = checksumFinish(checksumAdd(tcp, tcpLen, tcpPseudoHeaderSum(out, version, tcpLen)));
  std::memcpy(tcp + 16, &c, 2);
  return total;
}

}  // namespace wgengine
