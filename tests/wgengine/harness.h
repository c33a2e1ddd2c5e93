// In-memory TUN devices and an in-memory "UDP" network, so that whole devices can be
// driven through handshakes, transport and timers without sockets or threads.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "wgengine/bind.h"
#include "wgengine/device.h"
#include "wgengine/tun.h"

namespace wgtest {

using namespace wgengine;
using ByteVec = std::vector<std::uint8_t>;

class FakeTun final : public Tun {
 public:
  explicit FakeTun(int mtu = 1420) : mtu_(mtu) {}
  base::Result<std::size_t> read(std::span<Packet>) override { return std::size_t{0}; }
  base::Result<void> write(std::span<Packet> packets) override {
    std::lock_guard lock(mu);
    for (Packet& p : packets) written.emplace_back(p.bytes(), p.bytes() + p.length);
    return {};
  }
  base::Result<std::string> name() override { return std::string("utun7"); }
  int mtu() override { return mtu_.load(); }
  void setMtu(int mtu) { mtu_ = mtu; }  // as `ifconfig utun7 mtu N` would
  void close() override {}
  std::vector<ByteVec> take() {
    std::lock_guard lock(mu);
    auto out = std::move(written);
    written.clear();
    return out;
  }
  std::mutex mu;
  std::vector<ByteVec> written;

 private:
  std::atomic<int> mtu_;
};

struct Datagram {
  Endpoint from;
  Endpoint to;
  ByteVec bytes;
};

// Delivers datagrams between bindings by address and port; records everything sent.
class Network {
 public:
  std::mutex mu;
  std::map<std::pair<std::array<std::uint8_t, 16>, std::uint16_t>, std::deque<Datagram>> inbox;
  std::vector<Datagram> log;  // every datagram sent, in order
  std::function<bool(const Datagram&)> drop;  // true: lost on the way

  void deliver(Datagram d) {
    std::lock_guard lock(mu);
    log.push_back(d);
    if (drop && drop(d)) return;
    inbox[{d.to.addr, d.to.port}].push_back(std::move(d));
  }
  std::deque<Datagram> take(const Endpoint& at) {
    std::lock_guard lock(mu);
    auto it = inbox.find({at.addr, at.port});
    if (it == inbox.end()) return {};
    auto out = std::move(it->second);
    inbox.erase(it);
    return out;
  }
  // Datagrams of a message type sent from `from` (any when from.port is 0).
  int count(MessageType type, const Endpoint* from = nullptr) {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& d : log) {
      if (classify(d.bytes.data(), d.bytes.size()) != type) continue;
      if (from && !(d.from == *from)) continue;
      ++n;
    }
    return n;
  }
  void clearLog() {
    std::lock_guard lock(mu);
    log.clear();
  }
};

class PipeBind final : public Bind {
 public:
  PipeBind(Network& net, Endpoint self) : net_(net), self_(self) {}
  base::Result<std::uint16_t> open(std::uint16_t port) override {
    if (port != 0) self_.port = port;
    return self_.port;
  }
  base::Result<std::size_t> receive(std::span<Packet>) override { return base::failf("in-memory binding"); }
  base::Result<void> send(std::span<Packet> packets) override {
    for (Packet& p : packets) net_.deliver(Datagram{self_, p.endpoint, ByteVec(p.bytes(), p.bytes() + p.length)});
    return {};
  }
  base::Result<void> setMark(std::uint32_t) override { return {}; }
  void close() override {}
  Endpoint self() const { return self_; }
  void moveTo(const Endpoint& e) { self_ = e; }

 private:
  Network& net_;
  Endpoint self_;
};

inline Endpoint ep(const char* text) { return *parseEndpoint(text); }

// An IPv4 packet from src to dst carrying `payload` (headers only as far as routing needs).
inline ByteVec ipv4(const char* src, const char* dst, std::string_view payload) {
  ByteVec p(20 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  auto s = *parsePrefix(src);
  auto d = *parsePrefix(dst);
  std::copy_n(s.addr.begin(), 4, p.begin() + 12);
  std::copy_n(d.addr.begin(), 4, p.begin() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

// The same for IPv6 (a fixed 40-byte header).
inline ByteVec ipv6(const char* src, const char* dst, std::string_view payload) {
  ByteVec p(40 + payload.size(), 0);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(payload.size() >> 8);
  p[5] = static_cast<std::uint8_t>(payload.size());
  p[6] = 17;
  p[7] = 64;
  auto s = *parsePrefix(src);
  auto d = *parsePrefix(dst);
  std::copy_n(s.addr.begin(), 16, p.begin() + 8);
  std::copy_n(d.addr.begin(), 16, p.begin() + 24);
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  return p;
}

inline std::string payloadOf(const ByteVec& p) {
  std::size_t header = (p[0] >> 4) == 6 ? 40 : 20;
  return std::string(p.begin() + header, p.end());
}

// A device on the in-memory network, driven by hand.
struct Node {
  Node(Network& net, const char* address, PrivateKey key = generatePrivateKey()) : privateKey(key) {
    auto t = std::make_unique<FakeTun>();
    auto b = std::make_unique<PipeBind>(net, ep(address));
    tun = t.get();
    bind = b.get();
    DeviceOptions opts;
    opts.startWorkers = false;
    // Quiet: tests and fuzzing feed bad configuration on purpose.
    device = std::make_unique<Device>(std::move(t), std::move(b), std::make_shared<Logger>(LogLevel::Silent, ""), opts);
    id.set(privateKey);
  }
  std::string publicHex() const { return toHex(id.publicKey); }
  std::string privateHex() const { return toHex(privateKey); }
  Endpoint address() const { return bind->self(); }

  // Sends one IP packet into the tunnel as if the system had routed it to the TUN device.
  void sendIp(const ByteVec& ip) {
    PacketBatch batch(1);
    Packet& p = batch[0];
    std::copy(ip.begin(), ip.end(), p.data + kHeadroom);
    p.offset = kHeadroom;
    p.length = ip.size();
    device->handleTunPackets(std::span<Packet>(batch.begin(), 1));
  }
  // Feeds the datagrams waiting for this node; returns how many.
  int receive(Network& net) {
    auto queue = net.take(address());
    if (queue.empty()) return 0;
    PacketBatch batch(queue.size());
    std::size_t i = 0;
    for (auto& d : queue) {
      Packet& p = batch[i++];
      std::copy(d.bytes.begin(), d.bytes.end(), p.data);
      p.offset = 0;
      p.length = d.bytes.size();
      p.endpoint = d.from;
    }
    device->handleDatagrams(std::span<Packet>(batch.begin(), i));
    return static_cast<int>(i);
  }

  PrivateKey privateKey;
  Identity id;
  FakeTun* tun;
  PipeBind* bind;
  std::unique_ptr<Device> device;
};

// Delivers until no datagram is in flight.
inline void pump(Network& net, std::initializer_list<Node*> nodes) {
  for (int round = 0; round < 100; ++round) {
    int moved = 0;
    for (Node* n : nodes) moved += n->receive(net);
    if (moved == 0) return;
  }
}

// Value of `key` in the first peer section of a get reply ("" when absent).
inline std::string uapiValue(const std::string& get, const std::string& key) {
  std::size_t pos = 0;
  while (pos < get.size()) {
    std::size_t nl = get.find('\n', pos);
    std::string line = get.substr(pos, nl - pos);
    pos = nl == std::string::npos ? get.size() : nl + 1;
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

}  // namespace wgtest
