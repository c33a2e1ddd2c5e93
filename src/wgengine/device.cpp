// The device's lifecycle (up, down, close and the workers) and the index table that
// names handshakes and sessions in messages.
#include "wgengine/device.h"

#include <algorithm>

namespace wgengine {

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

}  // namespace wgengine
