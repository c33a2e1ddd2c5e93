#include "wgengine/device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace wgengine {

namespace {

base::Error uapiFailure(int code, std::string message) {
  return base::Error::withRecord(UapiError{code}, std::move(message));
}

}  // namespace

Device::Device(std::shared_ptr<Tun> tun, std::unique_ptr<Bind> bind, std::shared_ptr<Logger> logger,
               DeviceOptions options)
    : tun_(std::move(tun)), bind_(std::move(bind)), log_(std::move(logger)), options_(options) {
  if (!log_) log_ = std::make_shared<Logger>(LogLevel::Error, "");
  refreshMtu();
}

// The device's MTU may change under us (`ifconfig utun3 mtu 1280`); padding follows it.
void Device::refreshMtu() {
  if (!tun_) return;
  if (int mtu = tun_->mtu(); mtu > 0) mtu_.store(mtu, std::memory_order_relaxed);
}

Device::~Device() { close(); }

// ---- configuration ----------------------------------------------------------------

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

PeerPtr Device::lookupPeer(const PublicKey& key) {
  std::shared_lock lock(peersMu_);
  auto it = peers_.find(key);
  return it == peers_.end() ? nullptr : it->second;
}

bool Device::setNextSendCounter(const PublicKey& key, std::uint64_t counter) {
  PeerPtr peer = lookupPeer(key);
  if (!peer) return false;
  std::lock_guard pl(peer->mu);
  if (!peer->current) return false;
  peer->current->sendCounter = counter;
  return true;
}

std::size_t Device::peerCount() {
  std::shared_lock lock(peersMu_);
  return peers_.size();
}

std::uint16_t Device::listenPort() {
  std::lock_guard lock(stateMu_);
  return listenPort_;
}

// ---- lifecycle ---------------------------------------------------------------------

base::Result<void> Device::bindPort(std::uint16_t port) {
  if (!bind_) return base::failf("no UDP binding");
  bind_->close();
  auto actual = bind_->open(port);
  if (!actual) {
    bound_ = false;
    return base::fail(actual.error());
  }
  if (fwmark_ != 0) (void)bind_->setMark(fwmark_);
  listenPort_ = *actual;
  bound_ = true;
  return {};
}

base::Result<void> Device::up() {
  std::lock_guard lock(stateMu_);
  if (closed_) return base::failf("device closed");
  if (up_.load()) return {};
  if (auto r = bindPort(listenPort_); !r) return base::failf("bind UDP port %d: %w", listenPort_.load(), r.error());
  up_ = true;
  startWorkers();
  // Without a key nothing can be sent; the keepalives go once one is set.
  if (!identity().hasKey) return {};
  std::vector<PeerPtr> keepalive;
  {
    std::shared_lock pl(peersMu_);
    for (auto& [k, peer] : peers_) {
      std::lock_guard g(peer->mu);
      if (peer->persistentKeepalive > 0) keepalive.push_back(peer);
    }
  }
  for (auto& peer : keepalive) sendKeepalive(peer);
  return {};
}

void Device::down() {
  std::lock_guard lock(stateMu_);
  if (!up_.exchange(false)) return;
  stopWorkers();
  if (bind_) bind_->close();
  bound_ = false;
  std::shared_lock pl(peersMu_);
  for (auto& [k, peer] : peers_) {
    std::lock_guard g(peer->mu);
    clearPeerSessionsLocked(*peer);
    peer->timers = PeerTimers{};
  }
}

void Device::close() {
  down();
  std::lock_guard lock(stateMu_);
  if (closed_) return;
  closed_ = true;
  if (tun_) tun_->close();
  if (bind_) bind_->close();
  std::unique_lock pl(peersMu_);
  while (!peers_.empty()) removePeerLocked(peers_.begin()->second);
  std::lock_guard idLock(identityMu_);
  identity_.clear();
}

bool Device::sameAsOurKey(const PrivateKey& key) {
  PrivateKey clamped = key;
  if (!clamped.isZero()) clampPrivateKey(clamped);
  std::lock_guard lock(identityMu_);
  if (!identity_.hasKey) return clamped.isZero();
  return equalConstantTime(clamped.data(), identity_.privateKey.data(), clamped.size());
}

Identity Device::identity() {
  std::lock_guard lock(identityMu_);
  return identity_;
}

void Device::startWorkers() {
  if (!options_.startWorkers) return;
  if (bind_) {
    if (!bound_) return;
    workers_.emplace_back([this](std::stop_token st) { udpWorker(st); });
  }
  if (tun_) workers_.emplace_back([this](std::stop_token st) { tunWorker(st); });
  workers_.emplace_back([this](std::stop_token st) { timerWorker(st); });
}

void Device::stopWorkers() {
  for (auto& w : workers_) w.request_stop();
  if (bind_) bind_->close();
  // The TUN device cannot be reopened; its worker is woken through the stop token below
  // and a zero-length poll cycle, so only the binding is closed here.
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  workers_.clear();
}

void Device::tunWorker(std::stop_token stop) {
  PacketBatch batch;
  while (!stop.stop_requested()) {
    auto n = tun_->read(std::span<Packet>(batch.begin(), batch.capacity()));
    if (!n) {
      if (!stop.stop_requested()) {
        log_->errorf("TUN read: %v", n.error());
        if (options_.onTunFailure) options_.onTunFailure();
      }
      return;
    }
    if (stop.stop_requested()) return;
    handleTunPackets(std::span<Packet>(batch.begin(), *n));
  }
}

void Device::udpWorker(std::stop_token stop) {
  PacketBatch batch;
  base::Duration backoff = kReceiveRetryFirst;
  while (!stop.stop_requested()) {
    auto n = bind_->receive(std::span<Packet>(batch.begin(), batch.capacity()));
    if (!n) {
      if (stop.stop_requested()) return;  // closed by stopWorkers
      // Anything else (no memory, a socket error) is passing: say so, wait, go on.
      log_->errorf("UDP receive: %v; retrying in %v", n.error(), backoff);
      if (!base::clock().sleepFor(backoff, stop)) return;
      backoff = std::min<base::Duration>(backoff * 2, kReceiveRetryMax);
      continue;
    }
    backoff = kReceiveRetryFirst;
    handleDatagrams(std::span<Packet>(batch.begin(), *n));
  }
}

void Device::timerWorker(std::stop_token stop) {
  while (base::clock().sleepFor(options_.tickInterval, stop)) tick();
}

// ---- indices -----------------------------------------------------------------------

std::uint32_t Device::newIndex(const PeerPtr& peer, const KeypairPtr& keypair) {
  std::unique_lock lock(indexMu_);
  for (;;) {
    std::uint32_t idx = randomUint32();
    if (idx == 0) continue;  // 0 means "no index" in the peer's state
    if (indices_.try_emplace(idx, IndexEntry{peer, keypair}).second) return idx;
  }
}

void Device::dropIndex(std::uint32_t index) {
  if (index == 0) return;
  std::unique_lock lock(indexMu_);
  indices_.erase(index);
}

bool Device::lookupIndex(std::uint32_t index, IndexEntry& out) {
  std::shared_lock lock(indexMu_);
  auto it = indices_.find(index);
  if (it == indices_.end()) return false;
  out = it->second;
  return true;
}

// The data paths may still hold the keypair: it becomes unusable at once, its keys are
// wiped when the last holder lets go.
void Device::retireKeypair(KeypairPtr& slot) {
  if (!slot) return;
  slot->invalidate();
  dropIndex(slot->localIndex);
  slot.reset();
}

void Device::clearPeerSessionsLocked(Peer& peer) {
  for (KeypairPtr* kp : {&peer.previous, &peer.current, &peer.next}) retireKeypair(*kp);
  if (peer.handshake.state != Handshake::State::Zeroed) dropIndex(peer.handshake.localIndex);
  peer.handshake.clear();
}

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

// ---- sending -----------------------------------------------------------------------

void Device::sendRaw(const Endpoint& to, const std::uint8_t* data, std::size_t len) {
  if (!bind_ || !to.valid() || !up_.load()) return;
  Packet p;
  p.data = const_cast<std::uint8_t*>(data);
  p.offset = 0;
  p.length = len;
  p.endpoint = to;
  (void)bind_->send(std::span<Packet>(&p, 1));
}

void Device::sendInitiationLocked(const PeerPtr& peer, bool isRetry, std::vector<std::uint8_t>& out) {
  out.clear();
  base::SteadyTime now = base::clock().steadyNow();
  if (peer->removed || !up_.load()) return;
  if (!isRetry) {
    if (peer->lastHandshakeSent && now - *peer->lastHandshakeSent < kRekeyTimeout) return;
    peer->timers.handshakeAttempts = 0;
  }
  Identity id = identity();
  if (!peer->endpoint.valid()) return;
  if (peer->handshake.state != Handshake::State::Zeroed) dropIndex(peer->handshake.localIndex);
  std::uint32_t idx = newIndex(peer, nullptr);
  out.resize(msg::kInitiationSize);
  auto wallNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(base::clock().now().time_since_epoch()).count();
  if (!createInitiation(out.data(), peer->handshake, id, peer->statics, idx, tai64n(wallNanos))) {
    dropIndex(idx);
    peer->handshake.clear();
    out.clear();
    return;
  }
  peer->cookie.addMacs(MutableBytes(out.data(), out.size()));
  peer->lastHandshakeSent = now;
  peer->txBytes += out.size();
  onAuthenticatedPacketTraversal(*peer);
  onAuthenticatedPacketSent(*peer);
  onHandshakeInitiated(*peer);
}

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
  std::size_t padded = (len + msg::kPadding - 1) / msg::kPadding * msg::kPadding;
  if (mtu > 0 && len <= static_cast<std::size_t>(mtu) && padded > static_cast<std::size_t>(mtu)) padded = mtu;
  std::uint8_t* plain = p.data + kHeadroom;
  std::memset(plain + len, 0, padded - len);
  std::uint8_t* h = p.data;
  h[0] = static_cast<std::uint8_t>(MessageType::Transport);
  h[1] = h[2] = h[3] = 0;
  putLE32(h + msg::kDataReceiver, kp.remoteIndex);
  putLE64(h + msg::kDataCounter, counter);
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

void Device::handleTunPackets(std::span<Packet> packets) {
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
  std::vector<Touched> touched;  // small: one entry per peer in this batch
  touched.reserve(packets.size());
  std::size_t out = 0;
  const int mtu = mtu_.load(std::memory_order_relaxed);
  {
    std::shared_lock routing(peersMu_);
    PeerPtr lastPeer;
    KeypairPtr kp;
    Endpoint endpoint;
    Touched* t = nullptr;
    for (Packet& p : packets) {
      const std::uint8_t* dst;
      int family;
      if (!destinationOf(p.bytes(), p.length, dst, family)) continue;
      PeerPtr peer = allowedIps_.lookup(dst, family);
      if (!peer) continue;
      if (peer != lastPeer) {
        lastPeer = peer;
        std::lock_guard pl(peer->mu);
        kp = peer->current;
        endpoint = peer->endpoint;
        t = nullptr;
        for (auto& x : touched) {
          if (x.peer == peer) t = &x;
        }
        if (t == nullptr) t = &touched.emplace_back(Touched{peer});
      }
      // Without a usable session the packet waits for the next one.
      auto stage = [&] {
        std::lock_guard pl(peer->mu);
        if (peer->staged.size() >= kMaxStagedPackets) peer->staged.pop_front();
        peer->staged.emplace_back(p.bytes(), p.bytes() + p.length);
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
      if (p.offset != kHeadroom) {
        std::memmove(p.data + kHeadroom, p.bytes(), p.length);
        p.offset = kHeadroom;
      }
      sealTransport(p, *kp, counter, mtu);
      p.endpoint = endpoint;
      if (t->firstOut == SIZE_MAX) {
        t->firstOut = out;
        t->sentTo = endpoint;
      }
      t->sent = true;
      t->bytes += p.length;
      if ((kp->initiator && now - kp->created >= kRekeyAfterTime) || counter >= kRekeyAfterMessages) t->rekey = true;
      if (&p != &packets[out]) std::swap(p, packets[out]);
      ++out;
    }
  }
  if (out > 0) (void)bind_->send(packets.first(out));
  for (Touched& t : touched) {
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
    if (t.needHandshake || t.rekey) sendInitiation(t.peer, false);
  }
}

void Device::sendStaged(const PeerPtr& peer) {
  std::deque<std::vector<std::uint8_t>> staged;
  {
    std::lock_guard pl(peer->mu);
    staged.swap(peer->staged);
  }
  if (staged.empty()) return;
  PacketBatch batch(std::min(staged.size(), kMaxBatch));
  while (!staged.empty()) {
    std::size_t n = 0;
    while (n < batch.capacity() && !staged.empty()) {
      auto& s = staged.front();
      Packet& p = batch[n];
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
    if (!kp || !p.endpoint.valid() || !keypairUsableForSend(*kp, now)) kp.reset();
  }
  if (!kp) {
    sendInitiation(peer, false);
    return;
  }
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

// ---- receiving ---------------------------------------------------------------------

void Device::handleDatagrams(std::span<Packet> packets) {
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
  std::vector<Touched> touched;
  touched.reserve(packets.size());
  std::size_t out = 0;
  std::uint32_t lastIndex = 0;
  IndexEntry entry;
  bool haveEntry = false;
  for (Packet& p : packets) {
    MessageType type = classify(p.bytes(), p.length);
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
    Touched* t = nullptr;
    for (auto& x : touched) {
      if (x.peer == entry.peer) t = &x;
    }
    if (t == nullptr) t = &touched.emplace_back(Touched{entry.peer});
    t->keypair = entry.keypair;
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
    {
      std::shared_lock routing(peersMu_);
      if (allowedIps_.lookup(src, family) != entry.peer) continue;
    }
    t->data = true;
    p.offset += msg::kTransportHeaderSize;
    p.length = ipLen;
    if (&p != &packets[out]) std::swap(p, packets[out]);
    ++out;
  }
  if (out > 0 && tun_) (void)tun_->write(packets.first(out));
  for (Touched& t : touched) {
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
