// One peer of the device: its keys, handshake, sessions, endpoint, timers and the
// packets that wait for a session. Everything here is guarded by `mu`; the byte counters
// are atomic so the status reads never wait for the data path.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "wgengine/cookie.h"
#include "wgengine/endpoint.h"
#include "wgengine/keypair.h"
#include "wgengine/noise.h"
#include "wgengine/timers.h"

namespace wgengine {

inline constexpr std::size_t kMaxStagedPackets = 128;

struct Peer {
  explicit Peer(const PublicKey& key) : publicKey(key) { cookie.setRemoteKey(key); statics.remoteStatic = key; }

  const PublicKey publicKey;
  std::mutex mu;
  PeerStatics statics;
  Handshake handshake;
  Tai64n latestTimestamp{};
  std::optional<base::SteadyTime> lastInitiationConsumed;
  // The last initiation or response we sent: a new handshake waits REKEY_TIMEOUT after it.
  std::optional<base::SteadyTime> lastHandshakeSent;
  CookieMaker cookie;
  KeypairPtr previous, current, next;
  Endpoint endpoint;
  std::uint16_t persistentKeepalive = 0;
  PeerTimers timers;
  std::deque<std::vector<std::uint8_t>> staged;
  std::optional<base::SystemTime> lastHandshake;
  bool removed = false;

  std::atomic<std::uint64_t> rxBytes{0};
  std::atomic<std::uint64_t> txBytes{0};
};

using PeerPtr = std::shared_ptr<Peer>;

}  // namespace wgengine
