// Packet buffers shared by the TUN device, the UDP binding and the device: each buffer
// keeps room in front for the transport header and behind for padding and the tag, so a
// packet is encrypted and decrypted where it lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wgengine/endpoint.h"
#include "wgengine/messages.h"

namespace wgengine {

inline constexpr std::size_t kHeadroom = msg::kTransportHeaderSize;
inline constexpr std::size_t kMaxPacketSize = 65535;
inline constexpr std::size_t kBufferSize = kHeadroom + kMaxPacketSize + msg::kPadding + kTagSize;
inline constexpr std::size_t kMaxBatch = 64;

struct Packet {
  std::uint8_t* data = nullptr;  // start of the buffer
  std::size_t offset = 0;        // where the contents begin
  std::size_t length = 0;        // length of the contents
  Endpoint endpoint;             // source on receive, destination on send
  std::uint8_t* bytes() const { return data + offset; }
};

// A fixed set of buffers allocated once per worker thread.
class PacketBatch {
 public:
  explicit PacketBatch(std::size_t count = kMaxBatch) : storage_(count * kBufferSize), packets_(count) {
    for (std::size_t i = 0; i < count; ++i) packets_[i].data = storage_.data() + i * kBufferSize;
  }
  std::size_t capacity() const { return packets_.size(); }
  Packet& operator[](std::size_t i) { return packets_[i]; }
  Packet* begin() { return packets_.data(); }

 private:
  std::vector<std::uint8_t> storage_;
  std::vector<Packet> packets_;
};

}  // namespace wgengine
