// The Internet checksum (RFC 1071), the TCP pseudo-header's part of it, and the
// completion of a partial checksum that an offload header asks for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wgengine {

// One's complement sum of the bytes, added to `acc` (not folded).
std::uint64_t checksumAdd(const std::uint8_t* p, std::size_t n, std::uint64_t acc = 0);
// Folds to 16 bits and complements; store the result with memcpy (byte-order neutral).
std::uint16_t checksumFinish(std::uint64_t acc);

// The unfolded sum of the TCP pseudo-header of an IPv4 or IPv6 packet (addresses read
// from `pkt`) whose TCP header and payload are `tcpLen` bytes.
std::uint64_t tcpPseudoHeaderSum(const std::uint8_t* pkt, int version, std::size_t tcpLen);

// Completes a partial checksum as the offload header asks: sums from `start` to the end
// (the field at start + offset holds the pseudo-header sum) and stores the result there.
bool completeChecksum(std::uint8_t* pkt, std::size_t len, std::size_t start, std::size_t offset);

}  // namespace wgengine
