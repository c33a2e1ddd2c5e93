// The timer events and the tick that fires due timers, as the protocol describes them.
#include "wgengine/device.h"
#include "wgengine/timers.h"

namespace wgengine {

base::Duration jitter() {
  return std::chrono::milliseconds(randomUint32() % (kMaxJitter.count() + 1));
}

namespace {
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

void Device::peerTick(const PeerPtr& peer, base::SteadyTime t) {
  enum class Action { None, Retry, GiveUp, Keepalive, NewHandshake, Zero, Persistent };
  std::vector<Action> actions;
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
    if (due(tm.retransmitHandshake)) {
      if (tm.handshakeAttempts >= kMaxHandshakeAttempts) {
        // Give up after REKEY_ATTEMPT_TIME; what waited is dropped, the keys go later.
        log_->verbosef("handshake did not complete after %d attempts, giving up", tm.handshakeAttempts + 1);
        peer->staged.clear();
        tm.sendKeepalive.reset();
        tm.newHandshake.reset();
        if (!tm.zeroKeyMaterial) tm.zeroKeyMaterial = t + 3 * kRejectAfterTime;
      } else {
        ++tm.handshakeAttempts;
        actions.push_back(Action::Retry);
      }
    }
    if (due(tm.sendKeepalive)) {
      actions.push_back(Action::Keepalive);
      if (tm.needAnotherKeepalive) {
        tm.needAnotherKeepalive = false;
        tm.sendKeepalive = t + kKeepaliveTimeout;
      }
    }
    if (due(tm.newHandshake)) actions.push_back(Action::NewHandshake);
    if (due(tm.zeroKeyMaterial)) clearPeerSessionsLocked(*peer);
    if (due(tm.persistentKeepalive)) actions.push_back(Action::Persistent);
  }
  for (Action a : actions) {
    switch (a) {
      case Action::Retry: sendInitiation(peer, true); break;
      case Action::NewHandshake: sendInitiation(peer, false); break;
      case Action::Keepalive:
      case Action::Persistent: sendKeepalive(peer); break;
      default: break;
    }
  }
}

void Device::tick() {
  if (!up_.load()) return;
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
