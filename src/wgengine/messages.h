// The four message layouts of the protocol: sizes, field offsets and the one check that
// tells a datagram's type before any of its fields is trusted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wgengine/crypto.h"

namespace wgengine {

enum class MessageType : std::uint8_t { Invalid = 0, Initiation = 1, Response = 2, CookieReply = 3, Transport = 4 };

namespace msg {
inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportMinSize = kTransportHeaderSize + kTagSize;
inline constexpr std::size_t kPadding = 16;

// Initiation: type(4) sender(4) ephemeral(32) static(48) timestamp(28) mac1(16) mac2(16).
inline constexpr std::size_t kInitSender = 4, kInitEphemeral = 8, kInitStatic = 40, kInitTimestamp = 88,
                             kInitMac1 = 116, kInitMac2 = 132;
// Response: type(4) sender(4) receiver(4) ephemeral(32) empty(16) mac1(16) mac2(16).
inline constexpr std::size_t kRespSender = 4, kRespReceiver = 8, kRespEphemeral = 12, kRespEmpty = 44,
                             kRespMac1 = 60, kRespMac2 = 76;
// Cookie reply: type(4) receiver(4) nonce(24) cookie(32).
inline constexpr std::size_t kCookieReceiver = 4, kCookieNonce = 8, kCookieSealed = 32;
// Transport: type(4) receiver(4) counter(8) packet.
inline constexpr std::size_t kDataReceiver = 4, kDataCounter = 8;
}  // namespace msg

// The type of a datagram whose header (type byte, three zero bytes) and length fit one
// of the messages; Invalid otherwise.
inline MessageType classify(const std::uint8_t* p, std::size_t n) {
  if (n < 4 || p[1] != 0 || p[2] != 0 || p[3] != 0) return MessageType::Invalid;
  switch (p[0]) {
    case 1: return n == msg::kInitiationSize ? MessageType::Initiation : MessageType::Invalid;
    case 2: return n == msg::kResponseSize ? MessageType::Response : MessageType::Invalid;
    case 3: return n == msg::kCookieReplySize ? MessageType::CookieReply : MessageType::Invalid;
    case 4: return n >= msg::kTransportMinSize ? MessageType::Transport : MessageType::Invalid;
    default: return MessageType::Invalid;
  }
}

}  // namespace wgengine
