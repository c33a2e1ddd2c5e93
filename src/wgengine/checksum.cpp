#include "wgengine/checksum.h"

#include <cstring>

namespace wgengine {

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

std::uint64_t tcpPseudoHeaderSum(const std::uint8_t* pkt, int version, std::size_t tcpLen) {
  std::uint8_t pseudo[40] = {};
  std::size_t pseudoLen;
  if (version == 4) {
    std::memcpy(pseudo, pkt + 12, 8);
    pseudo[9] = 6;
    pseudo[10] = static_cast<std::uint8_t>(tcpLen >> 8);
    pseudo[11] = static_cast<std::uint8_t>(tcpLen);
    pseudoLen = 12;
  } else {
    std::memcpy(pseudo, pkt + 8, 32);
    pseudo[34] = static_cast<std::uint8_t>(tcpLen >> 8);
    pseudo[35] = static_cast<std::uint8_t>(tcpLen);
    pseudo[39] = 6;
    pseudoLen = 40;
  }
  return checksumAdd(pseudo, pseudoLen);
}

bool completeChecksum(std::uint8_t* pkt, std::size_t len, std::size_t start, std::size_t offset) {
  if (start >= len || start + offset + 2 > len) return false;
  std::uint16_t c = checksumFinish(checksumAdd(pkt + start, len - start));
  std::memcpy(pkt + start + offset, &c, 2);
  return true;
}

}  // namespace wgengine
