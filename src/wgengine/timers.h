// The protocol's timing constants and the per-peer timers, kept as deadlines. The device
// raises the named events below; its tick fires what is due.
#pragma once

#include <chrono>
#include <optional>

#include "base/clock.h"

namespace wgengine {

using namespace std::chrono_literals;

inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto kMaxJitter = 333ms;
inline constexpr int kMaxHandshakeAttempts = kRekeyAttemptTime / kRekeyTimeout;  // 18
// An initiator rekeys on receive this long before its keys would be refused.
inline constexpr auto kRekeyOnReceiveAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
// Initiations from one peer closer together than this are dropped (50 a second).
inline constexpr auto kMinInitiationInterval = 20ms;

struct PeerTimers {
  std::optional<base::SteadyTime> retransmitHandshake;
  std::optional<base::SteadyTime> sendKeepalive;
  std::optional<base::SteadyTime> newHandshake;
  std::optional<base::SteadyTime> zeroKeyMaterial;
  std::optional<base::SteadyTime> persistentKeepalive;
  bool needAnotherKeepalive = false;
  int handshakeAttempts = 0;
};

}  // namespace wgengine
