// The splitting of TCP segmentation-offload packets that the Linux TUN device hands over
// when offloads are on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wgengine {

// Writes segment `index` of a TCP super-packet (headers `hdrLen` long, TCP header at
// `tcpOffset`, payload cut in `mss` pieces) to `out` with its lengths, sequence number,
// flags and checksums fixed. Returns the segment's length, 0 when past the end.
std::size_t tcpSegment(const std::uint8_t* pkt, std::size_t len, std::size_t tcpOffset, std::size_t hdrLen,
                       std::size_t mss, std::size_t index, std::uint8_t* out);

}  // namespace wgengine
