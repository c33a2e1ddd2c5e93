// The timer events and the tick that fires due timers, as the protocol describes them.
#include "wgengine/device.h"
#include "wgengine/timers.h"

namespace wgengine {

namespace {

// A random delay in [0, 333 ms] so that peers do not retry in lockstep.
base::Duration jitter() {
  return std::chrono::milliseconds(randomUint32() % (kMaxJitter.count() + 1));
}

base::SteadyTime now() { return base::clock().steadyNow(); }
}  // namespace

// Data went out: expect an answer, else start a new handshake.
void Device::onDataSent(Peer& peer) {
  if (!peer.timers.newHandshake) peer.timers.newHandshake = now() + kKeepaliveTimeout + kRekeyTimeout + jitter();
}

// Data came in: answer with a keepalive unless we send something first.
void Device::onDataReceived(Peer& peer) {
  if (!peer.timers.sendKeepalive) {
    peer.timers.sendKeepalive = now() + kKeepaliveTimeout;
  } else {
    peer.timers.needAnotherKeepalive = true;
  }
}

void Device::onAuthenticatedPacketSent(Peer& peer) { peer.timers.sendKeepalive.reset(); }

void Device::onAuthenticatedPacketReceived(Peer& peer) { peer.timers.newHandshake.reset(); }

void Device::onAuthenticatedPacketTraversal(Peer& peer) {
  if (peer.persistentKeepalive > 0) {
    peer.timers.persistentKeepalive = now() + std::chrono::seconds(peer.persistentKeepalive);
  }
}

void Device::onHandshakeInitiated(Peer& peer) {
  peer.timers.retransmitHandshake = now() + kRekeyTimeout + jitter();
}

void Device::onHandshakeComplete(Peer& peer) {
  peer.timers.retransmitHandshake.reset();
  peer.timers.handshakeAttempts = 0;
  peer.lastHandshake = base::clock().now();
}

void Device::onSessionDerived(Peer& peer) { peer.timers.zeroKeyMaterial = now() + 3 * kRejectAfterTime; }

// Finds the peer's due timers under its lock and fires each through its own expiry
// function, without the lock (they send).
void Device::peerTick(const PeerPtr& peer, base::SteadyTime t) {
  bool retransmit, keepalive, newHandshake, zero, persistent;
  {
    std::lock_guard pl(peer->mu);
    if (peer->removed) return;
    PeerTimers& tm = peer->timers;
    auto due = [&](std::optional<base::SteadyTime>& d) {
      if (d && *d <= t) {
        d.reset();
        return true;
      }
      return false;
    };
    retransmit = due(tm.retransmitHandshake);
    keepalive = due(tm.sendKeepalive);
    newHandshake = due(tm.newHandshake);
    zero = due(tm.zeroKeyMaterial);
    persistent = due(tm.persistentKeepalive);
  }
  if (retransmit) expiredRetransmitHandshake(peer);
  if (keepalive) expiredSendKeepalive(peer);
  if (newHandshake) expiredNewHandshake(peer);
  if (zero) expiredZeroKeyMaterial(peer);
  if (persistent) expiredPersistentKeepalive(peer);
}

// No response to our initiation: retry, or give up after REKEY_ATTEMPT_TIME; what waited
// is dropped then, the keys go later.
void Device::expiredRetransmitHandshake(const PeerPtr& peer) {
  {
    std::lock_guard pl(peer->mu);
    PeerTimers& tm = peer->timers;
    if (tm.handshakeAttempts >= kMaxHandshakeAttempts) {
      log_->verbosef("handshake did not complete after %d attempts, giving up", tm.handshakeAttempts + 1);
      peer->staged.clear();
      tm.sendKeepalive.reset();
      tm.newHandshake.reset();
      if (!tm.zeroKeyMaterial) tm.zeroKeyMaterial = now() + 3 * kRejectAfterTime;
      return;
    }
    ++tm.handshakeAttempts;
  }
  sendInitiation(peer, true);
}

// Data came in and nothing went back: a keepalive. When more data came meanwhile another
// one follows; it is armed after the send, which itself disarms the timer.
void Device::expiredSendKeepalive(const PeerPtr& peer) {
  sendKeepalive(peer);
  std::lock_guard pl(peer->mu);
  if (peer->removed || !peer->timers.needAnotherKeepalive) return;
  peer->timers.needAnotherKeepalive = false;
  peer->timers.sendKeepalive = now() + kKeepaliveTimeout;
}

// Data went out and nothing came back: the session may be gone on the other side.
void Device::expiredNewHandshake(const PeerPtr& peer) { sendInitiation(peer, false); }

void Device::expiredZeroKeyMaterial(const PeerPtr& peer) {
  std::lock_guard pl(peer->mu);
  if (!peer->removed) clearPeerSessionsLocked(*peer);
}

void Device::expiredPersistentKeepalive(const PeerPtr& peer) { sendKeepalive(peer); }

void Device::tick() {
  if (!up_.load()) return;
  refreshMtu();
  base::SteadyTime t = now();
  std::vector<PeerPtr> peers;
  {
    std::shared_lock lock(peersMu_);
    peers.reserve(peers_.size());
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  for (auto& p : peers) peerTick(p, t);
  rateLimiter_.collectGarbage();
}

}  // namespace wgengine
