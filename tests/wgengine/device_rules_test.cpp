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

TEST_F(DeviceRules, SettingTheSamePrivateKeyKeepsSessions) {
  exchange("warm");
  std::string full = "private_key=" + a->privateHex() + "\nlisten_port=51820\npublic_key=" + b->publicHex() +
                     "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.2/32\n";
  ASSERT_TRUE(a->device->ipcSet(full));
  exchange("after syncconf");
  EXPECT_EQ(1, initiationsFrom(*a)) << "the session carried on";
  EXPECT_EQ(0, initiationsFrom(*b));
}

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

}  // namespace
}  // namespace wgtest
