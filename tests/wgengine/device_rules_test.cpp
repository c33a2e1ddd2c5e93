// The protocol's rules at the device level, each where a slip would cost a session, a
// packet or the peer's trust: retired keys, handshake spacing and load, the timers, the
// counter limits, replays, simultaneous initiation, packets in flight across a rekey.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include "device_fixture.h"

namespace wgtest {
namespace {

// An initiation with random contents and a valid mac1 for the responder `to`: what anyone
// who knows the responder's public key can send from any address.
ByteVec forgedInitiation(const PublicKey& to, std::mt19937& rng) {
  ByteVec m(msg::kInitiationSize);
  for (auto& c : m) c = static_cast<std::uint8_t>(rng());
  m[0] = 1;
  m[1] = m[2] = m[3] = 0;
  CookieMaker maker;
  maker.setRemoteKey(to);
  maker.addMacs(MutableBytes(m.data(), m.size()));
  return m;
}

// A transport message to `receiver` carrying `ip`, sealed with `key`.
ByteVec sealedTransport(std::uint32_t receiver, std::uint64_t counter, const SymmetricKey& key, const ByteVec& ip) {
  std::size_t padded = (ip.size() + msg::kPadding - 1) / msg::kPadding * msg::kPadding;
  ByteVec m(msg::kTransportHeaderSize + padded + kTagSize, 0);
  m[0] = 4;
  putLE32(m.data() + msg::kDataReceiver, receiver);
  putLE64(m.data() + msg::kDataCounter, counter);
  std::copy(ip.begin(), ip.end(), m.begin() + msg::kTransportHeaderSize);
  std::uint8_t* plain = m.data() + msg::kTransportHeaderSize;
  aeadSeal(plain, key, counter, Bytes(plain, padded), Bytes());
  return m;
}

// The receiver index of the last transport message `from` sent: the other side's index
// of the session in use.
std::uint32_t lastReceiverIndex(Network& net, const Endpoint& from) {
  std::lock_guard lock(net.mu);
  for (auto it = net.log.rbegin(); it != net.log.rend(); ++it) {
    if (it->from == from && classify(it->bytes.data(), it->bytes.size()) == MessageType::Transport) {
      return getLE32(it->bytes.data() + msg::kDataReceiver);
    }
  }
  return 0;
}

std::vector<std::string> payloads(const std::vector<ByteVec>& packets) {
  std::vector<std::string> out;
  for (auto& p : packets) out.push_back(payloadOf(p));
  return out;
}

using DeviceRules = DeviceTest;

// The receive path holds the session across a batch. A key change in the middle of the
// batch (here, from inside the cookie reply's send) retires the session; a packet sealed
// with an all-zero key must not open with what is left of it.
TEST_F(DeviceRules, RetiredSessionNeverOpensWithAWipedKey) {
  exchange("warm");
  std::uint32_t index = lastReceiverIndex(net, a->address());
  ASSERT_NE(0u, index);
  b->device->forceUnderLoad(true);
  PrivateKey newKey = generatePrivateKey();
  bool changed = false;
  net.drop = [&](const Datagram& d) {
    if (!changed && classify(d.bytes.data(), d.bytes.size()) == MessageType::CookieReply) {
      changed = true;
      EXPECT_TRUE(b->device->ipcSet("private_key=" + toHex(newKey) + "\n"));
    }
    return false;
  };
  std::mt19937 rng(7);
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "genuine"));  // opens the batch with the session's index
  net.deliver(Datagram{ep("198.51.100.66:6666"), b->address(), forgedInitiation(b->id.publicKey, rng)});
  SymmetricKey zero;
  net.deliver(Datagram{a->address(), b->address(),
                       sealedTransport(index, 1000, zero, ipv4("10.0.0.1", "10.0.0.2", "forged"))});
  ASSERT_EQ(3, b->receive(net));
  ASSERT_TRUE(changed);
  EXPECT_EQ(std::vector<std::string>{"genuine"}, payloads(b->tun->take()));
}

// `wg syncconf` sets the whole configuration again, the same private key included.
TEST_F(DeviceRules, SettingTheSamePrivateKeyKeepsSessions) {
  exchange("warm");
  std::string full = "private_key=" + a->privateHex() + "\nlisten_port=51820\npublic_key=" + b->publicHex() +
                     "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.2/32\n";
  ASSERT_TRUE(a->device->ipcSet(full));
  exchange("after syncconf");
  EXPECT_EQ(1, initiationsFrom(*a)) << "the session carried on";
  EXPECT_EQ(0, initiationsFrom(*b));
}

// A responder that answered an initiation has sent a handshake: data it has to send
// waits for the initiator's confirmation instead of crossing with a second handshake.
TEST_F(DeviceRules, ResponderWithStagedDataWaitsForConfirmation) {
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "from a"));
  ASSERT_EQ(1, b->receive(net));  // B answers; the response is on its way to A
  b->sendIp(ipv4("10.0.0.2", "10.0.0.1", "from b"));
  EXPECT_EQ(0, initiationsFrom(*b));
  pump(net, {a.get(), b.get()});
  EXPECT_EQ(std::vector<std::string>{"from a"}, payloads(b->tun->take()));
  EXPECT_EQ(std::vector<std::string>{"from b"}, payloads(a->tun->take()));
  advance(20s);
  EXPECT_EQ(1, initiationsFrom(*a));
  EXPECT_EQ(0, initiationsFrom(*b));
}

// Not under load, initiations are not rate limited: a spoofed stream from A's address
// (mac1 needs only B's public key) must not empty A's bucket.
TEST_F(DeviceRules, SpoofedInitiationsDoNotStarveTheRealSender) {
  std::mt19937 rng(3);
  for (int i = 0; i < 20; ++i) {
    net.deliver(Datagram{a->address(), b->address(), forgedInitiation(b->id.publicKey, rng)});
    b->receive(net);  // one a batch: a trickle, not a backlog
  }
  EXPECT_FALSE(b->device->underLoad());
  exchange("at once");
  EXPECT_EQ(1, net.count(MessageType::Response)) << "A's first initiation was answered";
}

// Under load only senders that prove their address with a cookie get an answer; the
// spoofed stream gets cookie replies that the victim cannot use, and the victim's own
// handshake completes with the cookie it was sent.
TEST_F(DeviceRules, UnderLoadSpoofedSourcesGetOnlyCookies) {
  b->device->forceUnderLoad(true);
  std::mt19937 rng(5);
  for (int i = 0; i < 20; ++i) {
    net.deliver(Datagram{a->address(), b->address(), forgedInitiation(b->id.publicKey, rng)});
  }
  b->receive(net);
  EXPECT_EQ(20, net.count(MessageType::CookieReply));
  EXPECT_EQ(0, net.count(MessageType::Response));
  pump(net, {a.get(), b.get()});  // A ignores cookies for messages it never sent
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "with cookie"));
  pump(net, {a.get(), b.get()});
  EXPECT_EQ(21, net.count(MessageType::CookieReply));
  advance(5400ms);
  EXPECT_EQ(1, net.count(MessageType::Response));
  EXPECT_EQ(std::vector<std::string>{"with cookie"}, payloads(b->tun->take()));
}

// A second keepalive is due when data kept arriving while the first one waited.
TEST_F(DeviceRules, SecondKeepaliveWhenDataKeptComing) {
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "one"));
  pump(net, {a.get(), b.get()});
  int before = transportFrom(*b);
  advance(5s);
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "two"));
  pump(net, {a.get(), b.get()});
  advance(5s);
  EXPECT_EQ(before + 1, transportFrom(*b));
  advance(10s);
  EXPECT_EQ(before + 2, transportFrom(*b));
  advance(30s);
  EXPECT_EQ(before + 2, transportFrom(*b));
}

TEST_F(DeviceRules, Ipv4TotalLengthBelowTheHeaderIsDropped) {
  exchange("warm");
  struct Case {
    std::uint16_t totalLength;
    bool delivered;
  } cases[] = {{0, false}, {1, false}, {10, false}, {19, false}, {20, true}, {24, true}, {200, false}};
  for (const Case& c : cases) {
    ByteVec ip = ipv4("10.0.0.2", "10.0.0.1", "body");
    ip[2] = static_cast<std::uint8_t>(c.totalLength >> 8);
    ip[3] = static_cast<std::uint8_t>(c.totalLength);
    b->sendIp(ip);
    pump(net, {a.get(), b.get()});
    auto got = a->tun->take();
    ASSERT_EQ(c.delivered ? 1u : 0u, got.size()) << "total length " << c.totalLength;
    if (c.delivered) {
      EXPECT_EQ(c.totalLength, got[0].size());
    }
  }
}

TEST_F(DeviceRules, PaddingFollowsTheDevicesMtu) {
  exchange("warm");
  a->tun->setMtu(1300);
  advance(100ms);
  net.clearLog();
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", std::string(1299 - 20, 'y')));
  ASSERT_EQ(1u, net.log.size());
  EXPECT_EQ(16u + 1300 + 16, net.log[0].bytes.size()) << "1299 pads to the new MTU, not to 1312";
}

// The counter limits, set through the test hook: a packet that finds the send counter
// exhausted waits for the next session; REKEY_AFTER_MESSAGES starts a handshake.
TEST_F(DeviceRules, CounterLimits) {
  exchange("warm");
  advance(6s);  // past the spacing of initiations
  ASSERT_TRUE(a->device->setNextSendCounter(b->id.publicKey, kRekeyAfterMessages));
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "rekey now"));
  EXPECT_EQ(2, initiationsFrom(*a)) << "a handshake after REKEY_AFTER_MESSAGES";
  pump(net, {a.get(), b.get()});
  EXPECT_EQ(std::vector<std::string>{"rekey now"}, payloads(b->tun->take()));

  advance(6s);
  ASSERT_TRUE(a->device->setNextSendCounter(b->id.publicKey, kRejectAfterMessages - 1));
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "last of the session"));
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "first of the next"));
  pump(net, {a.get(), b.get()});
  EXPECT_EQ((std::vector<std::string>{"last of the session", "first of the next"}), payloads(b->tun->take()));
  EXPECT_EQ(3, initiationsFrom(*a));
  exchange("after");
}

TEST_F(DeviceRules, ReplayedInitiationChangesNothing) {
  exchange("warm");
  ByteVec initiation;
  {
    std::lock_guard lock(net.mu);
    for (auto& d : net.log) {
      if (classify(d.bytes.data(), d.bytes.size()) == MessageType::Initiation) initiation = d.bytes;
    }
  }
  ASSERT_FALSE(initiation.empty());
  advance(1s);
  net.deliver(Datagram{a->address(), b->address(), initiation});
  net.deliver(Datagram{ep("198.51.100.66:6666"), b->address(), initiation});
  pump(net, {a.get(), b.get()});
  EXPECT_EQ(1, net.count(MessageType::Response)) << "no answer to a replay";
  EXPECT_EQ("198.51.100.1:51820", uapiValue(*b->device->ipcGet(), "endpoint")) << "a replay moves no endpoint";
  net.clearLog();
  exchange("same session");
  EXPECT_EQ(0, net.count(MessageType::Initiation)) << "the session carried on";
}

TEST_F(DeviceRules, SimultaneousInitiationFromBothEnds) {
  configure(*b, *a, "10.0.0.1/32", true);
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "from a"));
  b->sendIp(ipv4("10.0.0.2", "10.0.0.1", "from b"));
  ASSERT_EQ(1, initiationsFrom(*a));
  ASSERT_EQ(1, initiationsFrom(*b));
  std::vector<std::string> atA, atB;
  for (int i = 0; i < 300 && (atA.empty() || atB.empty()); ++i) {
    advance(100ms);
    for (auto& s : payloads(a->tun->take())) atA.push_back(s);
    for (auto& s : payloads(b->tun->take())) atB.push_back(s);
  }
  EXPECT_EQ(std::vector<std::string>{"from b"}, atA);
  EXPECT_EQ(std::vector<std::string>{"from a"}, atB);
  exchange("settled");
}

// A packet sealed on the old session and delivered after the rekey still opens: the
// receiver keeps the previous session until it expires.
TEST_F(DeviceRules, PacketInFlightOnThePreviousSessionAfterRekey) {
  exchange("warm");
  advance(120s);
  std::optional<Datagram> held;
  net.drop = [&](const Datagram& d) {
    if (!held && classify(d.bytes.data(), d.bytes.size()) == MessageType::Transport && d.from == a->address()) {
      held = d;
      return true;
    }
    return false;
  };
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "late"));  // on the old session; starts the rekey
  ASSERT_TRUE(held);
  EXPECT_EQ(2, initiationsFrom(*a));
  pump(net, {a.get(), b.get()});
  exchange("new session");
  net.deliver(*held);
  pump(net, {a.get(), b.get()});
  EXPECT_EQ(std::vector<std::string>{"late"}, payloads(b->tun->take()));
}

// A private key change needs a handshake with the new key at once: the spacing of
// initiations belongs to the old key.
TEST_F(DeviceRules, HandshakeAtOnceAfterAPrivateKeyChange) {
  exchange("warm");
  PrivateKey fresh = generatePrivateKey();
  Identity freshId;
  freshId.set(fresh);
  ASSERT_TRUE(b->device->ipcSet("public_key=" + a->publicHex() + "\nremove=true\npublic_key=" +
                                toHex(freshId.publicKey) + "\nallowed_ip=10.0.0.1/32\n"));
  ASSERT_TRUE(a->device->ipcSet("private_key=" + toHex(fresh) + "\n"));
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "first after the change"));
  EXPECT_EQ(2, initiationsFrom(*a));
  pump(net, {a.get(), b.get()});
  EXPECT_EQ(std::vector<std::string>{"first after the change"}, payloads(b->tun->take()));
}

// A device that comes up without a key sends nothing; the persistent keepalive goes out
// as soon as the key is set.
TEST(DeviceKeepalive, PersistentKeepaliveWaitsForAKey) {
  base::FakeClock clock(false);
  base::ScopedClock scoped(clock);
  Network net;
  Node a(net, "198.51.100.1:51820"), b(net, "203.0.113.2:51820");
  ASSERT_TRUE(a.device->ipcSet("public_key=" + b.publicHex() + "\nendpoint=" + b.address().toString() +
                               "\nallowed_ip=10.0.0.2/32\npersistent_keepalive_interval=25\n"));
  ASSERT_TRUE(a.device->up());
  a.device->tick();
  EXPECT_TRUE(net.log.empty());
  ASSERT_TRUE(a.device->ipcSet("private_key=" + a.privateHex() + "\n"));
  EXPECT_EQ(1, net.count(MessageType::Initiation));
}

// A binding whose receive results the test scripts; receive blocks until one is there.
class ScriptedBind final : public Bind {
 public:
  explicit ScriptedBind(Endpoint self) : self_(self) {}
  base::Result<std::uint16_t> open(std::uint16_t) override {
    std::lock_guard lock(mu_);
    closed_ = false;
    return self_.port;
  }
  base::Result<std::size_t> receive(std::span<Packet> packets) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !script_.empty(); });
    if (closed_) return base::failf("bind closed");
    auto next = std::move(script_.front());
    script_.pop_front();
    if (!next) return base::fail(next.error());
    std::copy(next->bytes.begin(), next->bytes.end(), packets[0].data);
    packets[0].offset = 0;
    packets[0].length = next->bytes.size();
    packets[0].endpoint = next->from;
    return std::size_t{1};
  }
  base::Result<void> send(std::span<Packet> packets) override {
    std::lock_guard lock(mu_);
    for (Packet& p : packets) sent_.emplace_back(p.bytes(), p.bytes() + p.length);
    cv_.notify_all();
    return {};
  }
  base::Result<void> setMark(std::uint32_t) override { return {}; }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void push(base::Result<Datagram> d) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(d));
    cv_.notify_all();
  }
  ByteVec waitForSent() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !sent_.empty(); });
    return sent_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Result<Datagram>> script_;
  std::vector<ByteVec> sent_;
  bool closed_ = false;
  Endpoint self_;
};

// An unexpected receive error is logged and the worker goes on with the next datagram.
TEST(DeviceWorkers, UdpWorkerReportsAnErrorAndRecovers) {
  base::FakeClock clock(false);
  base::ScopedClock scoped(clock);
  Network net;
  Node a(net, "198.51.100.1:51820");
  PrivateKey keyB = generatePrivateKey();
  Identity idB;
  idB.set(keyB);
  auto bindOwned = std::make_unique<ScriptedBind>(ep("203.0.113.2:51820"));
  ScriptedBind* bind = bindOwned.get();
  std::mutex logMu;
  std::string logged;
  auto logger = std::make_shared<Logger>(LogLevel::Error, "", [&](std::string_view line) {
    std::lock_guard lock(logMu);
    logged += line;
  });
  Device b(nullptr, std::move(bindOwned), logger);
  ASSERT_TRUE(b.ipcSet("private_key=" + toHex(keyB) + "\npublic_key=" + a.publicHex() + "\nallowed_ip=10.0.0.1/32\n"));
  ASSERT_TRUE(a.device->ipcSet("private_key=" + a.privateHex() + "\npublic_key=" + toHex(idB.publicKey) +
                               "\nendpoint=203.0.113.2:51820\nallowed_ip=10.0.0.2/32\n"));
  ASSERT_TRUE(a.device->up());
  a.sendIp(ipv4("10.0.0.1", "10.0.0.2", "x"));
  auto queued = net.take(ep("203.0.113.2:51820"));
  ASSERT_EQ(1u, queued.size());

  ASSERT_TRUE(b.up());
  bind->push(base::fail(base::sysError("recvmmsg", "udp", ENOMEM)));
  bind->push(queued.front());
  // The timer worker sleeps; the UDP worker too once it backs off after the error.
  while (clock.sleepers() < 2) std::this_thread::yield();
  clock.advance(1s);
  ByteVec answer = bind->waitForSent();
  EXPECT_EQ(MessageType::Response, classify(answer.data(), answer.size()));
  b.close();
  std::lock_guard lock(logMu);
  EXPECT_NE(std::string::npos, logged.find("recvmmsg")) << logged;
}

}  // namespace
}  // namespace wgtest
