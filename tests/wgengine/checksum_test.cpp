// Cutting TCP segmentation-offload packets from the TUN device into wire-sized segments.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "wgengine/checksum.h"

namespace wgengine {
namespace {

// The textbook checksum over big-endian 16-bit words, to check the fast one against.
std::uint16_t referenceChecksum(const std::vector<std::uint8_t>& bytes) {
  // Accumulates in 32 bits so carries out of the 16-bit words are kept and folded back afterwards;
  // 65535 bytes of all ones sum to 32767 × 0xffff plus 0xff00, well under 2^32.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    // An odd final byte is the high half of a word whose low half is zero, so bytes {0x01, 0x02,
    // 0x03} add 0x0102 and 0x0300.
    sum += (bytes[i] << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Complementing the folded sum gives 0 for bytes that already carry a correct checksum, which is
  // how the other checks here use it.
  return static_cast<std::uint16_t>(~sum);
}

// Rebuilds the TCP pseudo-header ahead of the segment and expects the whole to sum to zero, so the
// checksum field inside the segment must already be right; the TCP length counts everything from
// tcpOff to len, header and payload.
bool tcpChecksumValid(const std::uint8_t* pkt, std::size_t len, int version, std::size_t tcpOff) {
  std::vector<std::uint8_t> v;
  std::size_t tcpLen = len - tcpOff;
  if (version == 4) {
    // IPv4 source and destination addresses are bytes 12 to 19, followed by a zero byte, protocol
    // 6 and the 16-bit TCP length.
    v.assign(pkt + 12, pkt + 20);
    v.insert(v.end(), {0, 6, static_cast<std::uint8_t>(tcpLen >> 8), static_cast<std::uint8_t>(tcpLen)});
  } else {
    // IPv6 addresses are bytes 8 to 39; this pseudo-header carries a 32-bit length and three zero
    // bytes before next header 6.
    v.assign(pkt + 8, pkt + 40);
    v.insert(v.end(), {0, 0, static_cast<std::uint8_t>(tcpLen >> 8), static_cast<std::uint8_t>(tcpLen), 0, 0, 0, 6});
  }
  v.insert(v.end(), pkt + tcpOff, pkt + len);
  return referenceChecksum(v) == 0;
}

// Sets only addresses, hop limit, protocol, ports, sequence number, data offset and flags; lengths
// and checksums stay zero, and payload byte i holds i * 7 mod 256 so each segment's slice can be
// compared by position.
std::vector<std::uint8_t> superPacket(int version, std::size_t payload) {
  std::size_t ipLen = version == 4 ? 20 : 40;
  std::vector<std::uint8_t> p(ipLen + 20 + payload);
  if (version == 4) {
    p[0] = 0x45;
    p[4] = 0x12, p[5] = 0x34;
    p[8] = 64, p[9] = 6;
    std::uint8_t addrs[] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(&p[12], addrs, 8);
  } else {
    p[0] = 0x60;
    p[6] = 6, p[7] = 64;
    p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
  }
  std::uint8_t* tcp = &p[ipLen];
  tcp[0] = 0x13, tcp[1] = 0x89, tcp[2] = 0xc0, tcp[3] = 0x01;
  tcp[4] = 0xff, tcp[5] = 0xff, tcp[6] = 0xff, tcp[7] = 0x00;  // sequence number wraps inside
  // Data offset of 5 words: a 20-byte header with no options, matching the ipLen + 20 payload
  // offset used throughout.
  tcp[12] = 5 << 4;
  tcp[13] = 0x80 | 0x10 | 0x08 | 0x01;  // CWR ACK PSH FIN
  for (std::size_t i = 0; i < payload; ++i) p[ipLen + 20 + i] = static_cast<std::uint8_t>(i * 7);
  return p;
}

TEST(Checksum, FastSumMatchesTheTextbookForAnyLength) {
  // Lengths around the wide loop's steps, at every alignment, with mixed bytes and with
  // all ones (the most carries); the largest is a whole offload packet.
  for (std::size_t n : {0, 1, 2, 3, 7, 31, 32, 33, 63, 64, 65, 127, 129, 1500, 65535}) {
    for (std::size_t shift : {0, 1, 3}) {
      for (bool ones : {false, true}) {
        std::vector<std::uint8_t> buf(n + shift);
        for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = ones ? 0xff : static_cast<std::uint8_t>(i * 31 + 7);
        // The same n bytes starting at index 0, so only the fast sum sees the misaligned start.
        std::vector<std::uint8_t> v(buf.begin() + static_cast<std::ptrdiff_t>(shift), buf.end());
        // The result is compared by its bytes in memory, first byte high, so it is expected in
        // network byte order whatever the host's order.
        std::uint16_t fast = checksumFinish(checksumAdd(buf.data() + shift, n));
        std::uint8_t b[2];
        std::memcpy(b, &fast, 2);
        EXPECT_EQ(referenceChecksum(v), (b[0] << 8) | b[1]) << n << " bytes at +" << shift << (ones ? " all ones" : "");
      }
    }
  }
}

TEST(Checksum, SegmentsTcpSuperPacketsForBothFamilies) {
  for (int version : {4, 6}) {
    std::size_t ipLen = version == 4 ? 20 : 40;
    auto pkt = superPacket(version, 2500);
    std::vector<std::uint8_t> out(4000);
    std::size_t index = 0, seen = 0;
    // With 2500 payload bytes and a segment size of 1000, indexes 0, 1 and 2 give 1000, 1000 and
    // 500 bytes; a return of 0 ends the loop.
    while (std::size_t len = tcpSegment(pkt.data(), pkt.size(), ipLen, ipLen + 20, 1000, index, out.data())) {
      std::size_t segPayload = len - ipLen - 20;
      EXPECT_EQ(index < 2 ? 1000u : 500u, segPayload);
      EXPECT_EQ(0, std::memcmp(out.data() + ipLen + 20, pkt.data() + ipLen + 20 + seen, segPayload));
      if (version == 4) {
        EXPECT_EQ(len, std::size_t(out[2] << 8 | out[3]));
        EXPECT_EQ(0x1234 + index, std::size_t(out[4] << 8 | out[5])) << "IP ids count up";
        EXPECT_EQ(0, referenceChecksum(std::vector<std::uint8_t>(out.begin(), out.begin() + 20)));
      } else {
        EXPECT_EQ(len - 40, std::size_t(out[4] << 8 | out[5]));
      }
      std::uint8_t* tcp = out.data() + ipLen;
      std::uint32_t seq = (std::uint32_t(tcp[4]) << 24) | (tcp[5] << 16) | (tcp[6] << 8) | tcp[7];
      // The second segment expects 0xffffff00 + 1000, which wraps past 2^32 to 0x2e8; the cast
      // keeps the expected value in 32 bits.
      EXPECT_EQ(static_cast<std::uint32_t>(0xffffff00u + seen), seq);
      bool last = index == 2;
      EXPECT_EQ(last, (tcp[13] & 0x01) != 0) << "FIN";
      EXPECT_EQ(last, (tcp[13] & 0x08) != 0) << "PSH";
      EXPECT_EQ(index == 0, (tcp[13] & 0x80) != 0) << "CWR";
      EXPECT_TRUE(tcpChecksumValid(out.data(), len, version, ipLen)) << "v" << version << " segment " << index;
      seen += segPayload;
      ++index;
    }
    EXPECT_EQ(3u, index);
    EXPECT_EQ(2500u, seen);
  }
}

TEST(Checksum, CompletesPartialChecksum) {
  auto pkt = superPacket(4, 100);
  // What the kernel leaves: the pseudo-header sum, not complemented, in the field.
  std::vector<std::uint8_t> pseudo = {10, 0, 0, 1, 10, 0, 0, 2, 0, 6, 0, 120};
  // Complementing checksumFinish's result again leaves the folded pseudo-header sum
  // uncomplemented; the final 0, 120 is the TCP length, 20 header plus 100 payload.
  std::uint16_t partial = static_cast<std::uint16_t>(~checksumFinish(checksumAdd(pseudo.data(), pseudo.size())));
  // Offset 16 in the TCP header is its checksum field, byte 36 of the packet.
  std::memcpy(&pkt[20 + 16], &partial, 2);
  ASSERT_TRUE(completeChecksum(pkt.data(), pkt.size(), 20, 16));
  EXPECT_TRUE(tcpChecksumValid(pkt.data(), pkt.size(), 4, 20));
  // 200 lies past the 140-byte packet.
  EXPECT_FALSE(completeChecksum(pkt.data(), pkt.size(), 200, 16)) << "offsets past the end are refused";
}

TEST(Checksum, CoalescesInOrderSegmentsOfOneFlowOnly) {
  for (int version : {4, 6}) {
    std::size_t ipLen = version == 4 ? 20 : 40;
    auto super = superPacket(version, 2500);
    // With only ACK left, the three segments carry the same flags.
    super[ipLen + 13] = 0x10;  // ACK only
    std::vector<std::vector<std::uint8_t>> segs;
    std::vector<std::uint8_t> out(4000);
    for (std::size_t i = 0; std::size_t len = tcpSegment(super.data(), super.size(), ipLen, ipLen + 20, 1000, i, out.data()); ++i) {
      segs.emplace_back(out.begin(), out.begin() + len);
    }
    ASSERT_EQ(3u, segs.size());
    std::vector<TcpShape> shapes;
    for (auto& s : segs) shapes.push_back(tcpShape(s.data(), s.size()));
    for (auto& sh : shapes) ASSERT_TRUE(sh.ok);
    // As called here: the run's first segment and shape, the shape of the last segment joined,
    // then the candidate; segment 2 must therefore follow shapes[1].
    EXPECT_TRUE(tcpContinues(segs[0].data(), shapes[0], shapes[0], segs[1].data(), shapes[1]));
    EXPECT_TRUE(tcpContinues(segs[0].data(), shapes[0], shapes[1], segs[2].data(), shapes[2]));
    // Taking segment 0 as the last joined, segment 2 starts 1000 bytes later than expected.
    EXPECT_FALSE(tcpContinues(segs[0].data(), shapes[0], shapes[0], segs[2].data(), shapes[2])) << "a gap";
    auto otherPort = segs[1];
    // Flips the low bit of the source port's low byte, which makes another flow.
    otherPort[ipLen + 1] ^= 1;
    EXPECT_FALSE(tcpContinues(segs[0].data(), shapes[0], shapes[0], otherPort.data(), tcpShape(otherPort.data(), otherPort.size())));
    auto syn = segs[1];
    syn[ipLen + 13] |= 0x02;
    EXPECT_FALSE(tcpShape(syn.data(), syn.size()).ok);

    // Joined again, the headers describe the whole and the payload is the original.
    std::vector<std::uint8_t> joined = segs[0];
    // Each later segment adds only its payload, after its own IP and TCP headers.
    for (std::size_t i = 1; i < segs.size(); ++i) joined.insert(joined.end(), segs[i].begin() + ipLen + 20, segs[i].end());
    // Rewrites the first segment's headers in place to cover the joined length, with shapes[0]
    // describing them.
    finishCoalesced(joined.data(), joined.size(), shapes[0]);
    ASSERT_EQ(super.size(), joined.size());
    EXPECT_EQ(0, std::memcmp(joined.data() + ipLen + 20, super.data() + ipLen + 20, 2500));
    TcpShape whole = tcpShape(joined.data(), joined.size());
    ASSERT_TRUE(whole.ok) << "lengths updated";
    EXPECT_EQ(2500u, whole.payload);
    if (version == 4) {
      EXPECT_EQ(0, referenceChecksum(std::vector<std::uint8_t>(joined.begin(), joined.begin() + 20)));
    }
    // The TCP field holds the pseudo-header sum: completing it gives a valid checksum.
    ASSERT_TRUE(completeChecksum(joined.data(), joined.size(), ipLen, 16));
    EXPECT_TRUE(tcpChecksumValid(joined.data(), joined.size(), version, ipLen));
  }
}

}  // namespace
}  // namespace wgengine
