// The configuration interface: a UAPI set applied under the peers' lock, and the get
// reply that reads it back.
#include "wgengine/device.h"

#include <algorithm>
#include <cerrno>

#include "base/strings.h"

namespace wgengine {

namespace {

// Pairs an errno value with the message as a UapiError record, so the UAPI reply can carry the
// code (EIO for the mark, EADDRINUSE for the port below).
base::Error uapiFailure(int code, std::string message) {
  return base::Error::withRecord(UapiError{code}, std::move(message));
}

}  // namespace

// A leading "set=1" line is dropped whether it stands alone or starts the text:
// "set=1\nlisten_port=51820" loses its first 6 characters. A parse error is logged and returned
// before anything is applied.
base::Result<void> Device::ipcSet(std::string_view text) {
  if (text == "set=1") text = {};
  if (base::hasPrefix(text, "set=1\n")) text.remove_prefix(6);
  auto parsed = parseUapiSet(text);
  if (!parsed) {
    log_->errorf("UAPI: %v", parsed.error());
    return base::fail(parsed.error());
  }
  auto r = applySet(*parsed);
  if (!r) log_->errorf("UAPI: %v", r.error());
  return r;
}

// The steps run in a fixed order under the exclusive peers' lock: the private key first, so that
// peers added later in the same set are precomputed against the new identity, then the mark, the
// peer replacement and each peer change. The listen port follows under stateMu_ after that lock is
// released. The gathered keepalives go last, with no lock held.
base::Result<void> Device::applySet(UapiSet& set) {
  std::vector<PeerPtr> keepaliveNow;
  {
    std::unique_lock lock(peersMu_);
    // The key it already has changes nothing (`wg syncconf` sets it again every time).
    if (set.privateKey && !sameAsOurKey(*set.privateKey)) {
      Identity id;
      {
        std::lock_guard idLock(identityMu_);
        if (set.privateKey->isZero()) {
          identity_.clear();
        } else {
          identity_.set(*set.privateKey);
        }
        id = identity_;
      }
      // A peer with our own public key cannot be talked to.
      if (id.hasKey) {
        if (auto it = peers_.find(id.publicKey); it != peers_.end()) removePeerLocked(it->second);
      }
      cookieChecker_.setLocalKey(id.publicKey);
      for (auto& [key, peer] : peers_) {
        std::lock_guard pl(peer->mu);
        // Without a key the statics become unusable, so createInitiation refuses every peer until
        // a key is set.
        precompute(peer->statics, id);
        clearPeerSessionsLocked(*peer);
        // The spacing of initiations belongs to the old key: the next one goes at once.
        peer->lastHandshakeSent.reset();
        peer->timers.handshakeAttempts = 0;
        // Keepalives that waited for a key go now.
        if (id.hasKey && peer->persistentKeepalive > 0 && up_.load()) keepaliveNow.push_back(peer);
      }
    }
    if (set.fwmark) {
      fwmark_ = *set.fwmark;
      if (bind_) {
        // fwmark_ keeps the new value even when the socket refuses it. The error returns at once,
        // and none of the peer changes are applied.
        if (auto r = bind_->setMark(fwmark_); !r) return base::fail(uapiFailure(EIO, r.error().message()));
      }
    }
    if (set.replacePeers) {
      while (!peers_.empty()) removePeerLocked(peers_.begin()->second);
    }
    for (UapiPeerChange& change : set.peers) {
      auto it = peers_.find(change.publicKey);
      if (change.remove) {
        if (it != peers_.end()) removePeerLocked(it->second);
        continue;
      }
      if (Identity id = identity(); id.hasKey && change.publicKey == id.publicKey) continue;
      PeerPtr peer;
      if (it != peers_.end()) {
        peer = it->second;
      } else {
        if (change.updateOnly) continue;
        peer = std::make_shared<Peer>(change.publicKey);
        Identity id = identity();
        {
          std::lock_guard pl(peer->mu);
          precompute(peer->statics, id);
        }
        peers_.emplace(change.publicKey, peer);
      }
      {
        std::lock_guard pl(peer->mu);
        if (change.presharedKey) peer->statics.presharedKey = *change.presharedKey;
        if (change.endpoint) peer->endpoint = *change.endpoint;
        if (change.persistentKeepalive) {
          // A keepalive goes at once only when the interval turns on from 0 while the device is up
          // and has a key. A peer already queued by a key change is not added again, and setting 0
          // cancels any pending keepalive timer.
          bool wasOff = peer->persistentKeepalive == 0;
          peer->persistentKeepalive = *change.persistentKeepalive;
          if (wasOff && peer->persistentKeepalive > 0 && up_.load() && identity().hasKey &&
              std::find(keepaliveNow.begin(), keepaliveNow.end(), peer) == keepaliveNow.end()) {
            keepaliveNow.push_back(peer);
          }
          if (peer->persistentKeepalive == 0) peer->timers.persistentKeepalive.reset();
        }
      }
      if (change.replaceAllowedIps) allowedIps_.removeOwner(peer);
      for (const IpPrefix& p : change.allowedIps) allowedIps_.insert(p, peer);
    }
  }
  // The socket is rebound only when the port changes or nothing is bound, and only while up; a
  // device that is down just keeps the port. Workers are restarted even when binding fails, and
  // that failure is reported as EADDRINUSE.
  if (set.listenPort) {
    std::lock_guard lock(stateMu_);
    if (*set.listenPort != listenPort_ || !bound_) {
      listenPort_ = *set.listenPort;
      if (up_.load()) {
        stopWorkers();
        auto r = bindPort(listenPort_);
        startWorkers();
        if (!r) return base::fail(uapiFailure(EADDRINUSE, r.error().message()));
      }
    }
  }
  for (auto& peer : keepaliveNow) sendKeepalive(peer);
  return {};
}

base::Result<std::string> Device::ipcGet() {
  std::string out;
  std::shared_lock lock(peersMu_);
  {
    Identity id = identity();
    if (id.hasKey) {
      std::string hex = toHex(id.privateKey);
      out += "private_key=";
      out += hex;
      out += '\n';
      wipe(hex.data(), hex.size());
    }
  }
  out += base::sprintf("listen_port=%d\n", listenPort_.load());
  if (fwmark_ != 0) out += base::sprintf("fwmark=%d\n", fwmark_.load());
  for (auto& [key, peer] : peers_) {
    std::lock_guard pl(peer->mu);
    out += "public_key=" + toHex(key) + "\n";
    out += "preshared_key=" + toHex(peer->statics.presharedKey) + "\n";
    out += "protocol_version=1\n";
    if (peer->endpoint.valid()) out += "endpoint=" + peer->endpoint.toString() + "\n";
    std::int64_t sec = 0, nsec = 0;
    if (peer->lastHandshake) {
      // 1'500'000'000 ns since the clock's epoch gives sec 1 and nsec 500'000'000. A peer that
      // never completed a handshake reports 0 and 0.
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(peer->lastHandshake->time_since_epoch()).count();
      sec = ns / 1'000'000'000;
      nsec = ns % 1'000'000'000;
    }
    out += base::sprintf("last_handshake_time_sec=%d\nlast_handshake_time_nsec=%d\n", sec, nsec);
    out += base::sprintf("tx_bytes=%d\nrx_bytes=%d\n", peer->txBytes.load(), peer->rxBytes.load());
    out += base::sprintf("persistent_keepalive_interval=%d\n", peer->persistentKeepalive);
    for (const IpPrefix& p : allowedIps_.prefixesOf(peer)) out += "allowed_ip=" + p.toString() + "\n";
  }
  return out;
}

// The caller holds the peers' lock exclusively. Allowed IPs go first, so no route leads to the
// peer any more. The erase comes last because `peer` may be the map's own entry (as in applySet),
// which the erase destroys.
void Device::removePeerLocked(const PeerPtr& peer) {
  allowedIps_.removeOwner(peer);
  {
    std::lock_guard pl(peer->mu);
    peer->removed = true;
    clearPeerSessionsLocked(*peer);
    peer->staged.clear();
    peer->timers = PeerTimers{};
  }
  peers_.erase(peer->publicKey);
}

// The key is clamped as Identity::set does, so an unclamped key and its clamped form compare
// equal. Zero stays zero and matches only when no identity is held. The comparison runs in
// constant time.
bool Device::sameAsOurKey(const PrivateKey& key) {
  PrivateKey clamped = key;
  if (!clamped.isZero()) clampPrivateKey(clamped);
  std::lock_guard lock(identityMu_);
  if (!identity_.hasKey) return clamped.isZero();
  return equalConstantTime(clamped.data(), identity_.privateKey.data(), clamped.size());
}


}  // namespace wgengine
