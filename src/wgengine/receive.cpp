// The receive path: handshake messages with their admission under load, the sessions
// they begin, and transport data opened, checked against the sender's addresses and
// handed to the TUN device.
#include "wgengine/device.h"

#include <array>
#include <cstring>

namespace wgengine {

// ---- load and admission ------------------------------------------------------------

bool Device::underLoad() {
  if (forceUnderLoad_.load()) return true;
  std::lock_guard lock(loadMu_);
  return base::clock().steadyNow() < underLoadUntil_;
}

// The handshake messages a batch brings are the backlog waiting behind the one in hand:
// the socket hands over a full batch only when we fall behind. From kUnderLoadBacklog on,
// the device is under load for a second.
void Device::noteHandshakeBacklog(std::span<Packet> packets) {
  int waiting = 0;
  for (const Packet& p : packets) {
    MessageType type = classify(p.bytes(), p.length);
    waiting += type == MessageType::Initiation || type == MessageType::Response;
  }
  if (waiting < kUnderLoadBacklog) return;
  std::lock_guard lock(loadMu_);
  underLoadUntil_ = base::clock().steadyNow() + kUnderLoadAfterTime;
}

// Decides whether a handshake message may be processed: mac1 must be ours. Under load
// the sender must also prove its address with mac2 (else it gets a cookie reply) and
// initiations from that address stay within their rate; a spoofed stream cannot use up
// a real sender's allowance, it never gets past mac2.
bool Device::admitHandshake(Packet& p, std::uint32_t senderIndex) {
  Bytes message(p.bytes(), p.length);
  if (!cookieChecker_.checkMac1(message)) return false;
  if (!underLoad()) return true;
  std::uint8_t source[18];
  std::size_t sourceLen = p.endpoint.sourceBytes(source);
  if (!cookieChecker_.checkMac2(message, Bytes(source, sourceLen))) {
    std::uint8_t reply[msg::kCookieReplySize];
    cookieChecker_.createReply(reply, message, senderIndex, Bytes(source, sourceLen));
    sendRaw(p.endpoint, reply, sizeof reply);
    return false;
  }
  if (p.bytes()[0] == static_cast<std::uint8_t>(MessageType::Initiation) &&
      !rateLimiter_.allow(p.endpoint.addrBytes(), p.endpoint.family)) {
    return false;
  }
  return true;
}

// ---- handshake messages ------------------------------------------------------------

void Device::handleInitiation(Packet& p) {
  const std::uint8_t* in = p.bytes();
  if (!admitHandshake(p, getLE32(in + msg::kInitSender))) return;
  Identity id = identity();
  if (!id.hasKey) return;
  PeerPtr peer;
  PeerStatics statics;
  auto consumed = consumeInitiation(in, id, [&](const PublicKey& key) -> const PeerStatics* {
    peer = lookupPeer(key);
    if (!peer) return nullptr;
    std::lock_guard pl(peer->mu);
    statics = peer->statics;
    return &statics;
  });
  if (!consumed || !peer) return;

  std::uint8_t response[msg::kResponseSize];
  Endpoint to;
  {
    std::lock_guard pl(peer->mu);
    if (peer->removed) return;
    base::SteadyTime now = base::clock().steadyNow();
    // Replayed or flooding initiations change nothing.
    if (std::memcmp(consumed->timestamp.data(), peer->latestTimestamp.data(), consumed->timestamp.size()) <= 0) return;
    if (peer->lastInitiationConsumed && now - *peer->lastInitiationConsumed < kMinInitiationInterval) return;
    peer->latestTimestamp = consumed->timestamp;
    peer->lastInitiationConsumed = now;
    if (peer->handshake.state != Handshake::State::Zeroed) dropIndex(peer->handshake.localIndex);
    peer->handshake = consumed->state;
    peer->endpoint = p.endpoint;

    std::uint32_t idx = newIndex(peer, nullptr);
    if (!createResponse(response, peer->handshake, id, peer->statics, idx)) {
      dropIndex(idx);
      peer->handshake.clear();
      return;
    }
    peer->cookie.addMacs(MutableBytes(response, sizeof response));
    auto keys = deriveSession(peer->handshake);
    if (!keys) {
      dropIndex(idx);
      return;
    }
    beginSessionLocked(*peer, *keys, peer);
    // Our response is a handshake sent: data waiting here goes out on this session once
    // the initiator confirms it, not through a second handshake of our own.
    peer->lastHandshakeSent = now;
    onAuthenticatedPacketReceived(*peer);
    onAuthenticatedPacketTraversal(*peer);
    onAuthenticatedPacketSent(*peer);
    to = peer->endpoint;
    peer->txBytes += sizeof response;
    peer->rxBytes += p.length;
  }
  sendRaw(to, response, sizeof response);
}

void Device::handleResponse(Packet& p) {
  const std::uint8_t* in = p.bytes();
  if (!admitHandshake(p, getLE32(in + msg::kRespSender))) return;
  IndexEntry entry;
  if (!lookupIndex(getLE32(in + msg::kRespReceiver), entry) || entry.keypair || !entry.peer) return;
  Identity id = identity();
  if (!id.hasKey) return;
  PeerPtr peer = entry.peer;
  {
    std::lock_guard pl(peer->mu);
    if (peer->removed) return;
    if (!consumeResponse(in, peer->handshake, id, peer->statics)) return;
    auto keys = deriveSession(peer->handshake);
    if (!keys) return;
    // The handshake's index now names the session: beginSessionLocked replaces the
    // entry in one step, so the index is never free for another handshake meanwhile.
    beginSessionLocked(*peer, *keys, peer);
    peer->endpoint = p.endpoint;
    peer->rxBytes += p.length;
    onAuthenticatedPacketReceived(*peer);
    onAuthenticatedPacketTraversal(*peer);
    onHandshakeComplete(*peer);
  }
  // Send what waited for the session, or a keepalive so the responder may start sending.
  bool nothingStaged;
  {
    std::lock_guard pl(peer->mu);
    nothingStaged = peer->staged.empty();
  }
  if (nothingStaged) {
    sendKeepalive(peer);
  } else {
    sendStaged(peer);
  }
}

void Device::handleCookieReply(Packet& p) {
  IndexEntry entry;
  if (!lookupIndex(getLE32(p.bytes() + msg::kCookieReceiver), entry) || !entry.peer) return;
  std::lock_guard pl(entry.peer->mu);
  entry.peer->cookie.consumeReply(p.bytes());
}

KeypairPtr Device::beginSessionLocked(Peer& peer, SessionKeys& keys, const PeerPtr& self) {
  auto kp = std::make_shared<Keypair>();
  kp->sendKey = keys.send;
  kp->receiveKey = keys.receive;
  kp->initiator = keys.initiator;
  kp->remoteIndex = keys.remoteIndex;
  kp->created = base::clock().steadyNow();
  kp->peer = &peer;
  kp->localIndex = keys.localIndex;
  {
    std::unique_lock lock(indexMu_);
    indices_.insert_or_assign(kp->localIndex, IndexEntry{self, kp});
  }
  auto retire = [&](KeypairPtr& slot) { retireKeypair(slot); };
  if (keys.initiator) {
    // The initiator uses the new session at once.
    if (peer.next) {
      retire(peer.previous);
      peer.previous = std::move(peer.next);
      retire(peer.current);
    } else {
      retire(peer.previous);
      peer.previous = std::move(peer.current);
    }
    peer.current = kp;
  } else {
    // The responder waits for the initiator's first data message.
    retire(peer.next);
    peer.next = kp;
    retire(peer.previous);
  }
  onSessionDerived(peer);
  return kp;
}

// ---- receiving ---------------------------------------------------------------------

void Device::handleDatagrams(std::span<Packet> packets) {
  // The per-peer notes below live on the stack, one per peer of at most kMaxBatch packets.
  while (packets.size() > kMaxBatch) {
    handleDatagrams(packets.first(kMaxBatch));
    packets = packets.subspan(kMaxBatch);
  }
  if (!up_.load()) return;
  noteHandshakeBacklog(packets);
  base::SteadyTime now = base::clock().steadyNow();
  struct Touched {
    PeerPtr peer;
    KeypairPtr keypair;  // the last session data arrived on
    Endpoint endpoint;
    std::uint64_t bytes = 0;
    bool data = false;
  };
  std::array<Touched, kMaxBatch> touched;
  std::size_t touchedCount = 0;
  std::size_t out = 0;
  std::uint32_t lastIndex = 0;
  IndexEntry entry;
  bool haveEntry = false;
  Touched* t = nullptr;
  // The routing table is read under one lock for a run of transport data; it is let go
  // before a handshake message, whose handling takes the device's locks itself.
  std::shared_lock routing(peersMu_, std::defer_lock);
  for (Packet& p : packets) {
    MessageType type = classify(p.bytes(), p.length);
    if (type != MessageType::Transport && routing.owns_lock()) routing.unlock();
    switch (type) {
      case MessageType::Initiation: handleInitiation(p); continue;
      case MessageType::Response: handleResponse(p); continue;
      case MessageType::CookieReply: handleCookieReply(p); continue;
      case MessageType::Transport: break;
      default: continue;
    }
    std::uint8_t* m = p.bytes();
    std::uint32_t index = getLE32(m + msg::kDataReceiver);
    if (!haveEntry || index != lastIndex) {
      haveEntry = lookupIndex(index, entry) && entry.keypair != nullptr;
      lastIndex = index;
      t = nullptr;
    }
    if (!haveEntry) continue;
    Keypair& kp = *entry.keypair;
    // The session may have been retired since the lookup (this batch or another thread).
    if (!kp.usable()) continue;
    if (now - kp.created >= kRejectAfterTime) continue;
    std::uint64_t counter = getLE64(m + msg::kDataCounter);
    if (counter >= kRejectAfterMessages) continue;
    std::size_t sealedLen = p.length - msg::kTransportHeaderSize;
    std::uint8_t* plain = m + msg::kTransportHeaderSize;
    if (!aeadOpen(plain, kp.receiveKey, counter, Bytes(plain, sealedLen), Bytes())) continue;
    {
      std::lock_guard rl(kp.replayMu);
      if (!kp.replay.accept(counter)) continue;
    }
    std::size_t datagramLen = p.length;
    std::size_t plainLen = sealedLen - kTagSize;
    if (t == nullptr) {
      for (std::size_t k = 0; k < touchedCount && t == nullptr; ++k) {
        if (touched[k].peer == entry.peer) t = &touched[k];
      }
      if (t == nullptr) {
        t = &touched[touchedCount++];
        t->peer = entry.peer;
      }
    }
    if (t->keypair != entry.keypair) t->keypair = entry.keypair;
    t->endpoint = p.endpoint;
    t->bytes += datagramLen;
    if (plainLen == 0) continue;  // keepalive
    // The inner packet must come from an address this peer owns.
    std::size_t ipLen = 0;
    const std::uint8_t* src = nullptr;
    int family = 0;
    int version = plain[0] >> 4;
    if (version == 4 && plainLen >= 20) {
      ipLen = (std::size_t(plain[2]) << 8) | plain[3];
      if (ipLen < 20) continue;  // shorter than its own header
      src = plain + 12;
      family = 4;
    } else if (version == 6 && plainLen >= 40) {
      ipLen = ((std::size_t(plain[4]) << 8) | plain[5]) + 40;
      src = plain + 8;
      family = 6;
    }
    if (src == nullptr || ipLen > plainLen || ipLen == 0) continue;
    if (!routing.owns_lock()) routing.lock();
    const PeerPtr* owner = allowedIps_.lookup(src, family);
    if (owner == nullptr || *owner != entry.peer) continue;
    t->data = true;
    p.offset += msg::kTransportHeaderSize;
    p.length = ipLen;
    if (&p != &packets[out]) std::swap(p, packets[out]);
    ++out;
  }
  if (routing.owns_lock()) routing.unlock();
  if (out > 0 && tun_) (void)tun_->write(packets.first(out));
  for (Touched& t : std::span(touched.data(), touchedCount)) {
    bool confirmed = false;
    bool rekey = false;
    {
      std::lock_guard pl(t.peer->mu);
      if (t.peer->removed) continue;
      t.peer->rxBytes += t.bytes;
      t.peer->endpoint = t.endpoint;
      if (t.peer->next && t.peer->next == t.keypair) {
        // Key confirmation: the initiator used the session we offered.
        retireKeypair(t.peer->previous);
        t.peer->previous = std::move(t.peer->current);
        t.peer->current = std::move(t.peer->next);
        onHandshakeComplete(*t.peer);
        confirmed = true;
      }
      onAuthenticatedPacketReceived(*t.peer);
      onAuthenticatedPacketTraversal(*t.peer);
      if (t.data) onDataReceived(*t.peer);
      KeypairPtr& cur = t.peer->current;
      if (cur && cur == t.keypair && cur->initiator && now - cur->created >= kRekeyOnReceiveAge) rekey = true;
    }
    if (confirmed) sendStaged(t.peer);
    if (rekey) sendInitiation(t.peer, false);
  }
}

}  // namespace wgengine
