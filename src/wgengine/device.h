// The engine's device: peers, cryptokey routing, the handshake and transport paths, the
// timers and the configuration interface, over one TUN device and one UDP binding. Its
// code is cut as the protocol's reference implementations cut theirs: device.cpp
// (lifecycle, index table), device_config.cpp (UAPI set/get), send.cpp, receive.cpp and
// timers.cpp; the lock order is written down once, above the private members.
//
// Workers (started by up()) block on the TUN device, the UDP binding and the clock and
// call handleTunPackets, handleDatagrams and tick; tests may call those directly with
// in-memory TUN devices and bindings, and drive time with base::FakeClock.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "wgengine/allowedips.h"
#include "wgengine/bind.h"
#include "wgengine/cookie.h"
#include "wgengine/logger.h"
#include "wgengine/noise.h"
#include "wgengine/peer.h"
#include "wgengine/ratelimiter.h"
#include "wgengine/tun.h"
#include "wgengine/uapi.h"

namespace wgengine {

// The engine's name; the product shows the embedded mode as kEmbeddedLabel.
inline constexpr char kEngineName[] = "kestrel";
inline constexpr char kEmbeddedLabel[] = "embedded kestrel";
inline constexpr char kEngineVersion[] = "1.0.0";

// This many handshake messages waiting in one batch and the device is under load for
// kUnderLoadAfterTime: it answers handshakes without a valid mac2 only with a cookie
// reply and rate-limits initiations per source.
inline constexpr int kUnderLoadBacklog = 16;
inline constexpr base::Duration kUnderLoadAfterTime = std::chrono::seconds(1);

// After an unexpected receive error the UDP worker waits this long, doubling up to the
// maximum while errors go on.
inline constexpr base::Duration kReceiveRetryFirst = std::chrono::milliseconds(100);
inline constexpr base::Duration kReceiveRetryMax = std::chrono::seconds(1);

struct DeviceOptions {
  bool startWorkers = true;  // false: the caller drives the device (tests)
  base::Duration tickInterval = std::chrono::milliseconds(50);
  // Called from the TUN worker when the device stops delivering (its interface is gone).
  std::function<void()> onTunFailure;
};

class Device {
 public:
  // The device shares the TUN device with its creator: closing the device closes it, and
  // the creator's own close afterwards is harmless.
  Device(std::shared_ptr<Tun> tun, std::unique_ptr<Bind> bind, std::shared_ptr<Logger> logger,
         DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies a set request's lines (the text after "set=1", or with it); nothing changes
  // when the text does not parse. Errors carry a UapiError record.
  base::Result<void> ipcSet(std::string_view text);
  // The get reply's lines, without the final "errno=0".
  base::Result<std::string> ipcGet();

  base::Result<void> up();
  void down();
  // Stops the workers and closes the binding and the TUN device; idempotent.
  void close();
  bool isUp() const { return up_.load(); }
  std::uint16_t listenPort();

  // Data paths (the workers call these; tests may too).
  void handleTunPackets(std::span<Packet> packets);
  void handleDatagrams(std::span<Packet> packets);
  void tick();

  // Test helpers.
  bool underLoad();
  // The next send counter of the peer's current session; false without one.
  bool setNextSendCounter(const PublicKey& peer, std::uint64_t counter);
  void forceUnderLoad(bool on) { forceUnderLoad_ = on; }
  std::size_t peerCount();

 private:
  struct IndexEntry {
    PeerPtr peer;
    KeypairPtr keypair;  // null while the index names a handshake
  };

  // Lock order, outermost first; a thread holding one never takes an earlier one:
  //   stateMu_ -> peersMu_ -> Peer::mu -> leaves
  // The leaves take nothing else while held: indexMu_, identityMu_, loadMu_,
  // Keypair::replayMu and the cookie checker's and rate limiter's own mutexes. No device
  // lock is held while the binding or the TUN device sends or writes.

  // device.cpp: lifecycle, workers and the index table.
  base::Result<void> bindPort(std::uint16_t port);
  void startWorkers();
  void stopWorkers();
  void refreshMtu();
  void tunWorker(std::stop_token stop);
  void udpWorker(std::stop_token stop);
  void timerWorker(std::stop_token stop);
  PeerPtr lookupPeer(const PublicKey& key);
  Identity identity();
  std::uint32_t newIndex(const PeerPtr& peer, const KeypairPtr& keypair);
  void dropIndex(std::uint32_t index);
  bool lookupIndex(std::uint32_t index, IndexEntry& out);
  void clearPeerSessionsLocked(Peer& peer);  // peer.mu held
  void retireKeypair(KeypairPtr& slot);

  // device_config.cpp: UAPI set and get.
  base::Result<void> applySet(UapiSet& set);
  void removePeerLocked(const PeerPtr& peer);  // peersMu_ held exclusively
  bool sameAsOurKey(const PrivateKey& key);

  // receive.cpp: handshake messages, their admission under load, transport data.
  void handleInitiation(Packet& p);
  void handleResponse(Packet& p);
  void handleCookieReply(Packet& p);
  bool admitHandshake(Packet& p, std::uint32_t senderIndex);
  void noteHandshakeBacklog(std::span<Packet> packets);
  KeypairPtr beginSessionLocked(Peer& peer, SessionKeys& keys, const PeerPtr& self);  // peer.mu held

  // send.cpp: initiations, keepalives, staged and TUN packets.
  void sendInitiation(const PeerPtr& peer, bool isRetry);
  void sendInitiationLocked(const PeerPtr& peer, bool isRetry, std::vector<std::uint8_t>& out);  // peer.mu held
  void sendStaged(const PeerPtr& peer);
  void sendKeepalive(const PeerPtr& peer);
  void sendRaw(const Endpoint& to, const std::uint8_t* data, std::size_t len);

  // timers.cpp: the tick, one function per timer expiry (peer.mu not held) and the
  // events that arm and disarm the timers (peer.mu held).
  void peerTick(const PeerPtr& peer, base::SteadyTime now);
  void expiredRetransmitHandshake(const PeerPtr& peer);
  void expiredSendKeepalive(const PeerPtr& peer);
  void expiredNewHandshake(const PeerPtr& peer);
  void expiredZeroKeyMaterial(const PeerPtr& peer);
  void expiredPersistentKeepalive(const PeerPtr& peer);
  void onDataSent(Peer& peer);
  void onDataReceived(Peer& peer);
  void onAuthenticatedPacketSent(Peer& peer);
  void onAuthenticatedPacketReceived(Peer& peer);
  void onAuthenticatedPacketTraversal(Peer& peer);
  void onHandshakeInitiated(Peer& peer);
  void onHandshakeComplete(Peer& peer);
  void onSessionDerived(Peer& peer);

  std::shared_ptr<Tun> tun_;
  std::unique_ptr<Bind> bind_;
  std::shared_ptr<Logger> log_;
  DeviceOptions options_;
  std::atomic<int> mtu_{1420};

  // Configuration, peers and routing.
  std::shared_mutex peersMu_;
  std::mutex identityMu_;
  Identity identity_;
  std::map<PublicKey, PeerPtr> peers_;
  AllowedIps<PeerPtr> allowedIps_;
  std::atomic<std::uint16_t> listenPort_{0};
  std::atomic<std::uint32_t> fwmark_{0};

  std::shared_mutex indexMu_;
  std::unordered_map<std::uint32_t, IndexEntry> indices_;

  CookieChecker cookieChecker_;
  RateLimiter rateLimiter_;
  std::mutex loadMu_;
  base::SteadyTime underLoadUntil_{};
  std::atomic<bool> forceUnderLoad_{false};

  std::mutex stateMu_;  // up/down/close and the workers
  std::atomic<bool> up_{false};
  bool closed_ = false;
  bool bound_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace wgengine
