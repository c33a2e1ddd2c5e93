// The send path: initiations, keepalives and the TUN device's packets sealed for their
// peers' sessions, or staged until a session exists.
#include "wgengine/device.h"

#include <array>
#include <cstring>

namespace wgengine {

// Wraps the caller's bytes as one packet with no headroom. Nothing is sent when there is no
// binding, the endpoint is invalid or the device is down.
void Device::sendRaw(const Endpoint& to, const std::uint8_t* data, std::size_t len) {
  if (!bind_ || !to.valid() || !up_.load()) return;
  Packet p;
  p.data = const_cast<std::uint8_t*>(data);
  p.offset = 0;
  p.length = len;
  p.endpoint = to;
  (void)bind_->send(std::span<Packet>(&p, 1));
}

// Caller holds `peer->mu`. On return `out` holds a finished initiation, or is empty when none
// should or could be sent.
void Device::sendInitiationLocked(const PeerPtr& peer, bool isRetry, std::vector<std::uint8_t>& out) {
  out.clear();
  base::SteadyTime now = base::clock().steadyNow();
  if (peer->removed || !up_.load()) return;
  if (!isRetry) {
    // Only a fresh attempt is held back by kRekeyTimeout and restarts the attempt count; retries
    // come from the timers and keep counting.
    if (peer->lastHandshakeSent && now - *peer->lastHandshakeSent < kRekeyTimeout) return;
    peer->timers.handshakeAttempts = 0;
  }
  Identity id = identity();
  if (!peer->endpoint.valid()) return;
  // A handshake still in progress gives up its index before the new one takes its own.
  if (peer->handshake.state != Handshake::State::Zeroed) dropIndex(peer->handshake.localIndex);
  std::uint32_t idx = newIndex(peer, nullptr);
  out.resize(msg::kInitiationSize);
  // The wall-clock TAI64N timestamp lets the responder refuse older or replayed initiations.
  auto wallNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(base::clock().now().time_since_epoch()).count();
  // On failure the new index is freed and the handshake cleared, so no half-built state or stale
  // index remains.
  if (!createInitiation(out.data(), peer->handshake, id, peer->statics, idx, tai64n(wallNanos))) {
    dropIndex(idx);
    peer->handshake.clear();
    out.clear();
    return;
  }
  // The MACs cover the finished message, so they are added last.
  peer->cookie.addMacs(MutableBytes(out.data(), out.size()));
  peer->lastHandshakeSent = now;
  peer->txBytes += out.size();
  onAuthenticatedPacketTraversal(*peer);
  onAuthenticatedPacketSent(*peer);
  onHandshakeInitiated(*peer);
}

// The message is built under the peer's lock but sent after it is released.
void Device::sendInitiation(const PeerPtr& peer, bool isRetry) {
  std::vector<std::uint8_t> out;
  Endpoint to;
  {
    std::lock_guard pl(peer->mu);
    sendInitiationLocked(peer, isRetry, out);
    to = peer->endpoint;
  }
  if (!out.empty()) sendRaw(to, out.data(), out.size());
}

namespace {

// Encrypts the plaintext at p.data + kHeadroom (p.length bytes) in place into a transport
// message starting at p.data.
void sealTransport(Packet& p, Keypair& kp, std::uint64_t counter, int mtu) {
  std::size_t len = p.length;
  // The plaintext is rounded up to a multiple of msg::kPadding. A packet that fits the MTU is
  // padded no further than the MTU, so padding never makes it outgrow the MTU. The buffer keeps
  // room behind for padding and tag.
  std::size_t padded = (len + msg::kPadding - 1) / msg::kPadding * msg::kPadding;
  if (mtu > 0 && len <= static_cast<std::size_t>(mtu) && padded > static_cast<std::size_t>(mtu)) padded = mtu;
  std::uint8_t* plain = p.data + kHeadroom;
  std::memset(plain + len, 0, padded - len);
  std::uint8_t* h = p.data;
  // Type byte, then three reserved zero bytes.
  h[0] = static_cast<std::uint8_t>(MessageType::Transport);
  h[1] = h[2] = h[3] = 0;
  putLE32(h + msg::kDataReceiver, kp.remoteIndex);
  putLE64(h + msg::kDataCounter, counter);
  // Because kHeadroom equals the transport header size, the header, ciphertext and tag lie back to
  // back from p.data.
  aeadSeal(plain, kp.sendKey, counter, Bytes(plain, padded), Bytes());
  p.offset = 0;
  p.length = kHeadroom + padded + kTagSize;
}

bool keypairUsableForSend(const Keypair& kp, base::SteadyTime now) {
  return kp.usable() && now - kp.created < kRejectAfterTime && kp.sendCounter.load(std::memory_order_relaxed) < kRejectAfterMessages;
}

// The destination address of an IP packet, or false when it is not one.
bool destinationOf(const std::uint8_t* pkt, std::size_t len, const std::uint8_t*& addr, int& family) {
  if (len < 1) return false;
  int version = pkt[0] >> 4;
  if (version == 4 && len >= 20) {
    addr = pkt + 16;
    family = 4;
    return true;
  }
  if (version == 6 && len >= 40) {
    addr = pkt + 24;
    family = 6;
    return true;
  }
  return false;
}

}  // namespace

// The loop finds each packet's peer through allowedIps_ and seals it for that peer's current
// session. Packets without a usable session are staged instead. The sealed ones are compacted to
// the front of `packets` and sent as one batch, and the bookkeeping for each peer follows after
// the locks are let go.
void Device::handleTunPackets(std::span<Packet> packets) {
  // The per-peer notes below live on the stack, one per peer of at most kMaxBatch packets.
  while (packets.size() > kMaxBatch) {
    handleTunPackets(packets.first(kMaxBatch));
    packets = packets.subspan(kMaxBatch);
  }
  if (!up_.load()) return;
  base::SteadyTime now = base::clock().steadyNow();
  struct Touched {
    PeerPtr peer;
    bool needHandshake = false;
    bool sent = false;
    bool rekey = false;
    std::uint64_t bytes = 0;
    std::size_t firstOut = SIZE_MAX;  // where its first sealed packet went in `packets`
    Endpoint sentTo;
  };
  std::array<Touched, kMaxBatch> touched;
  std::size_t touchedCount = 0;
  std::size_t out = 0;
  const int mtu = mtu_.load(std::memory_order_relaxed);
  {
    // One routing lock for the batch, and the peer's lock once per run of packets to it.
    std::shared_lock routing(peersMu_);
    const Peer* lastPeer = nullptr;
    KeypairPtr kp;
    Endpoint endpoint;
    Touched* t = nullptr;
    for (Packet& p : packets) {
      const std::uint8_t* dst;
      int family;
      if (!destinationOf(p.bytes(), p.length, dst, family)) continue;
      const PeerPtr* owner = allowedIps_.lookup(dst, family);
      if (owner == nullptr) continue;
      Peer& peer = **owner;
      // The peer's session and endpoint are copied once per run of packets to the same peer. The
      // per-peer note is found by a linear search of the notes so far.
      if (&peer != lastPeer) {
        lastPeer = &peer;
        std::lock_guard pl(peer.mu);
        kp = peer.current;
        endpoint = peer.endpoint;
        t = nullptr;
        for (std::size_t k = 0; k < touchedCount && t == nullptr; ++k) {
          if (touched[k].peer.get() == &peer) t = &touched[k];
        }
        if (t == nullptr) {
          t = &touched[touchedCount++];
          t->peer = *owner;
        }
      }
      // Without a usable session the packet waits for the next one.
      auto stage = [&] {
        std::lock_guard pl(peer.mu);
        // The staging queue is bounded: when it is full, the oldest packet is dropped first.
        if (peer.staged.size() >= kMaxStagedPackets) peer.staged.pop_front();
        peer.staged.emplace_back(p.bytes(), p.bytes() + p.length);
        t->needHandshake = true;
      };
      if (!kp || !endpoint.valid() || !keypairUsableForSend(*kp, now)) {
        stage();
        continue;
      }
      // Another sender may have taken the last counter since the check above.
      std::uint64_t counter = kp->sendCounter.fetch_add(1, std::memory_order_relaxed);
      if (counter >= kRejectAfterMessages) {
        stage();
        continue;
      }
      // The plaintext moves to kHeadroom so the header fits in front of it.
      if (p.offset != kHeadroom) {
        std::memmove(p.data + kHeadroom, p.bytes(), p.length);
        p.offset = kHeadroom;
      }
      sealTransport(p, *kp, counter, mtu);
      p.endpoint = endpoint;
      // firstOut is the slot in `packets` of this peer's first sealed packet. After the send, that
      // slot shows whether the binding dropped the source address.
      if (t->firstOut == SIZE_MAX) {
        t->firstOut = out;
        t->sentTo = endpoint;
      }
      t->sent = true;
      t->bytes += p.length;
      // The session is renewed when we began it and it has aged past kRekeyAfterTime, or when its
      // counter nears the limit.
      if ((kp->initiator && now - kp->created >= kRekeyAfterTime) || counter >= kRekeyAfterMessages) t->rekey = true;
      // Swapping moves each sealed packet into the next front slot; `out` counts them.
      if (&p != &packets[out]) std::swap(p, packets[out]);
      ++out;
    }
  }
  if (out > 0) (void)bind_->send(packets.first(out));
  for (Touched& t : std::span(touched.data(), touchedCount)) {
    {
      std::lock_guard pl(t.peer->mu);
      // The binding found our address for this peer gone: forget it here too.
      if (t.firstOut != SIZE_MAX && t.sentTo.hasSource() && !packets[t.firstOut].endpoint.hasSource() &&
          t.peer->endpoint == t.sentTo) {
        t.peer->endpoint.clearSource();
      }
      if (t.sent) {
        t.peer->txBytes += t.bytes;
        onAuthenticatedPacketTraversal(*t.peer);
        onAuthenticatedPacketSent(*t.peer);
        onDataSent(*t.peer);
      }
    }
    // The initiation is sent outside the peer's lock; sendInitiation takes that lock itself.
    if (t.needHandshake || t.rekey) sendInitiation(t.peer, false);
  }
}

// The queue is swapped out under the lock, so packets staged meanwhile wait for a later call. The
// copied packets go back through handleTunPackets, which seals them or stages them again and asks
// for a handshake.
void Device::sendStaged(const PeerPtr& peer) {
  std::deque<std::vector<std::uint8_t>> staged;
  {
    std::lock_guard pl(peer->mu);
    staged.swap(peer->staged);
  }
  if (staged.empty()) return;
  // The batch is sized to the queue, up to kMaxBatch, and is refilled until the queue is empty.
  PacketBatch batch(std::min(staged.size(), kMaxBatch));
  while (!staged.empty()) {
    std::size_t n = 0;
    while (n < batch.capacity() && !staged.empty()) {
      auto& s = staged.front();
      Packet& p = batch[n];
      // The copy is capped at the buffer's packet capacity.
      std::size_t len = std::min(s.size(), kMaxPacketSize);
      std::memcpy(p.data + kHeadroom, s.data(), len);
      p.offset = kHeadroom;
      p.length = len;
      staged.pop_front();
      ++n;
    }
    handleTunPackets(std::span<Packet>(batch.begin(), n));
  }
}

void Device::sendKeepalive(const PeerPtr& peer) {
  // A keepalive has an empty plaintext, and padding 0 bytes gives 0. With an MTU of 0 nothing is
  // clamped, so the buffer needs only the header and the tag.
  std::uint8_t buf[kHeadroom + kTagSize];
  Packet p;
  p.data = buf;
  p.offset = kHeadroom;
  p.length = 0;
  KeypairPtr kp;
  base::SteadyTime now = base::clock().steadyNow();
  {
    std::lock_guard pl(peer->mu);
    if (peer->removed || !up_.load()) return;
    kp = peer->current;
    p.endpoint = peer->endpoint;
    // Without a usable session, a handshake is started instead.
    if (!kp || !p.endpoint.valid() || !keypairUsableForSend(*kp, now)) kp.reset();
  }
  if (!kp) {
    sendInitiation(peer, false);
    return;
  }
  // The counter is taken atomically; a value at the limit means the session is spent, so a
  // handshake starts instead.
  std::uint64_t counter = kp->sendCounter.fetch_add(1, std::memory_order_relaxed);
  if (counter >= kRejectAfterMessages) {
    sendInitiation(peer, false);
    return;
  }
  sealTransport(p, *kp, counter, 0);
  (void)bind_->send(std::span<Packet>(&p, 1));
  std::lock_guard pl(peer->mu);
  peer->txBytes += p.length;
  onAuthenticatedPacketTraversal(*peer);
  onAuthenticatedPacketSent(*peer);
}

}  // namespace wgengine
