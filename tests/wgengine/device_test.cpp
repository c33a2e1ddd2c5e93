// Two (or three) devices on an in-memory network, driven by hand in virtual time:
// handshake, transport, cryptokey routing, the timers, cookies and hostile input.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "device_fixture.h"

namespace wgtest {
namespace {

// A single exchange sets up one session, so only one side ever sends an initiation. A responder
// has no endpoint configured and learns it from the sender address of the authenticated
// initiation.
TEST_F(DeviceTest, HandshakeThenTransportBothWays) {
  exchange("1");
  EXPECT_EQ(1, initiationsFrom(*a));
  EXPECT_EQ(0, initiationsFrom(*b));
  std::string getA = *a->device->ipcGet(), getB = *b->device->ipcGet();
  EXPECT_NE("0", uapiValue(getA, "last_handshake_time_sec"));
  EXPECT_NE("0", uapiValue(getB, "last_handshake_time_sec"));
  EXPECT_EQ("198.51.100.1:51820", uapiValue(getB, "endpoint")) << "the responder learns the endpoint";
  EXPECT_NE("0", uapiValue(getA, "tx_bytes"));
  EXPECT_NE("0", uapiValue(getA, "rx_bytes"));
  EXPECT_EQ("10.0.0.2/32", uapiValue(getA, "allowed_ip"));
  EXPECT_EQ("1", uapiValue(getA, "protocol_version"));
  // Five more round trips reuse the session from the first exchange; a second initiation here
  // would mean sessions are being renegotiated needlessly.
  for (int i = 0; i < 5; ++i) exchange("again " + std::to_string(i));
  EXPECT_EQ(1, initiationsFrom(*a)) << "one session carries the traffic";
}

TEST_F(DeviceTest, PaddingToSixteenAndCapAtMtu) {
  exchange("warm");
  net.clearLog();
  // A 20-byte IPv4 header plus one payload byte makes 21, which is padded up to the next multiple
  // of 16, giving 32.
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", std::string(1, 'x')));  // 21 bytes -> 32
  // 1419 would round up to 1424, but padding never goes past the TUN MTU of 1420, so the plaintext
  // stays 1420.
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", std::string(1419 - 20, 'y')));  // 1419 -> 1420, not 1424
  std::vector<std::size_t> sizes;
  for (auto& d : net.log) sizes.push_back(d.bytes.size());
  // Each transport datagram adds a 16-byte message header in front and a 16-byte authentication
  // tag behind. That gives 64 for the small packet and 1452 for the large one.
  EXPECT_EQ((std::vector<std::size_t>{16 + 32 + 16, 16 + 1420 + 16}), sizes);
  pump(net, {a.get(), b.get()});
  auto atB = b->tun->take();
  ASSERT_EQ(2u, atB.size());
  EXPECT_EQ(21u, atB[0].size()) << "padding is stripped by the IP length";
}

TEST_F(DeviceTest, SourceAddressIsCheckedOnReceive) {
  exchange("warm");
  b->sendIp(ipv4("10.0.0.99", "10.0.0.1", "spoofed"));  // B routes it to A, A must refuse it
  pump(net, {a.get(), b.get()});
  EXPECT_TRUE(a->tun->take().empty());
}

TEST_F(DeviceTest, ReplayedDataIsDropped) {
  exchange("warm");
  net.clearLog();
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "once"));
  ASSERT_EQ(1u, net.log.size());
  // The encrypted datagram is kept so the exact same bytes can be sent again after the first copy
  // has been consumed.
  Datagram copy = net.log[0];
  pump(net, {a.get(), b.get()});
  // The replayed copy carries a counter B has already accepted, so only the original reaches B's
  // TUN.
  net.deliver(copy);
  pump(net, {a.get(), b.get()});
  EXPECT_EQ(1u, b->tun->take().size());
}

TEST_F(DeviceTest, UnknownDestinationIsDropped) {
  a->sendIp(ipv4("10.0.0.1", "10.9.9.9", "nowhere"));
  EXPECT_TRUE(net.log.empty()) << "no peer owns the address: nothing is sent, no handshake";
}

TEST_F(DeviceTest, KeepaliveTenSecondsAfterReceivingWithoutSending) {
  // Only A sends, so B receives data without ever sending any of its own, which starts B's passive
  // keepalive timer.
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "one way"));
  pump(net, {a.get(), b.get()});
  ASSERT_EQ(1u, b->tun->take().size());
  int before = transportFrom(*b);
  advance(9s);
  EXPECT_EQ(before, transportFrom(*b));
  advance(1s);
  EXPECT_EQ(before + 1, transportFrom(*b)) << "B answers with a keepalive";
  // One keepalive answers one received packet. With no new traffic, nothing more goes out over the
  // next 30 s.
  advance(30s);
  EXPECT_EQ(before + 1, transportFrom(*b)) << "one keepalive, not a stream";
}

TEST_F(DeviceTest, RetriesEveryFiveSecondsThenGivesUp) {
  // Every datagram is lost, so no handshake can complete and A keeps retrying.
  net.drop = [](const Datagram&) { return true; };
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "lost"));
  EXPECT_EQ(1, initiationsFrom(*a));
  advance(4900ms);
  EXPECT_EQ(1, initiationsFrom(*a));
  // 4900 ms falls short of 5 s, while 5350 ms passes the latest jittered retry time of 5333 ms.
  advance(450ms);  // 5 s plus at most 333 ms of jitter
  EXPECT_EQ(2, initiationsFrom(*a));
  // 40 steps of 5350 ms run about 214 s, well past the retry limit, so the count has settled by
  // the time it is checked.
  for (int i = 0; i < 40; ++i) advance(5350ms);
  // The first initiation and 18 retries make up the 90 s of REKEY_ATTEMPT_TIME.
  EXPECT_EQ(1 + kMaxHandshakeAttempts, initiationsFrom(*a));
}

TEST_F(DeviceTest, HandshakeRetrySucceedsAfterDroppedInitiation) {
  bool dropped = false;
  net.drop = [&](const Datagram& d) {
    // `return dropped = true` sets the flag and drops the datagram in one step. As a result, only
    // the first initiation is lost.
    if (!dropped && classify(d.bytes.data(), d.bytes.size()) == MessageType::Initiation) return dropped = true;
    return false;
  };
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "patience"));
  pump(net, {a.get(), b.get()});
  EXPECT_TRUE(b->tun->take().empty());
  // 5400 ms covers the 5 s retry plus jitter. The packet that triggered the handshake was held
  // until then.
  advance(5400ms);
  auto atB = b->tun->take();
  ASSERT_EQ(1u, atB.size()) << "the staged packet goes out once the retry completes";
  EXPECT_EQ("patience", payloadOf(atB[0]));
}

TEST_F(DeviceTest, RekeyAfterTwoMinutesAndRejectAfterThree) {
  exchange("warm");
  // At 119 s the session is still under the rekey age, so sending on it starts no handshake.
  advance(119s);
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "old key"));
  pump(net, {a.get(), b.get()});
  EXPECT_EQ(1, initiationsFrom(*a));
  advance(1s);
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "rekey"));
  pump(net, {a.get(), b.get()});
  EXPECT_EQ(2, initiationsFrom(*a)) << "sending on a 120 s old session starts a new handshake";
  // Discards what was delivered on the old session so that later take() calls see only new
  // traffic.
  b->tun->take();
  exchange("new session");

  // Without a new handshake, a session is refused at 180 s by both sides.
  net.drop = [](const Datagram& d) { return classify(d.bytes.data(), d.bytes.size()) != MessageType::Transport; };
  advance(179s);
  net.clearLog();
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "just in time"));
  EXPECT_EQ(1, transportFrom(*a));
  advance(1s);
  net.clearLog();
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "too late"));
  // At 180 s A refuses to encrypt with the session and holds the packet for a new one. Because
  // handshakes are dropped, that session never comes and the packet never arrives.
  EXPECT_EQ(0, transportFrom(*a)) << "the packet waits for a new session";
  pump(net, {a.get(), b.get()});
  auto atB = b->tun->take();
  ASSERT_EQ(1u, atB.size());
  EXPECT_EQ("just in time", payloadOf(atB[0]));
}

TEST_F(DeviceTest, PersistentKeepaliveKeepsTheSessionWarm) {
  // Enabling the interval sends a keepalive at once. Since there is no session yet, a handshake
  // comes first.
  ASSERT_TRUE(a->device->ipcSet("public_key=" + b->publicHex() + "\npersistent_keepalive_interval=25\n"));
  pump(net, {a.get(), b.get()});
  EXPECT_EQ(1, initiationsFrom(*a)) << "turning it on sends at once (a handshake first)";
  int before = transportFrom(*a);
  advance(24s);
  EXPECT_EQ(before, transportFrom(*a));
  advance(1s);
  EXPECT_EQ(before + 1, transportFrom(*a));
  advance(25s);
  EXPECT_EQ(before + 2, transportFrom(*a));
}

TEST_F(DeviceTest, EndpointRoams) {
  exchange("before");
  // Only A's local address changes. B updates its endpoint from the source of the next
  // authenticated packet.
  a->bind->moveTo(ep("198.51.100.77:40000"));
  exchange("after");
  EXPECT_EQ("198.51.100.77:40000", uapiValue(*b->device->ipcGet(), "endpoint"));
}

TEST_F(DeviceTest, NewHandshakeAfterPeerRestarts) {
  exchange("before");
  // The key is copied before `b` is replaced, so the restarted node keeps the same identity while
  // holding no sessions.
  PrivateKey keyB = b->privateKey;
  b = std::make_unique<Node>(net, "203.0.113.2:51820", keyB);
  configure(*b, *a, "10.0.0.1/32", true);
  ASSERT_TRUE(b->device->up());
  advance(1s);
  // A still holds the old session; B has none and answers nothing to it, so A's data
  // goes unanswered until A's new-handshake timer (15 s) starts over.
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "lost to the restart"));
  pump(net, {a.get(), b.get()});
  EXPECT_TRUE(b->tun->take().empty());
  // A little over 15 s gives A's timer time to fire and start a fresh handshake, after which
  // traffic flows again.
  advance(15400ms);
  exchange("after");
}

TEST_F(DeviceTest, PresharedKeyMustMatch) {
  // 64 hex digits make a 32-byte key. The two keys differ, so the handshake cannot complete.
  std::string psk1(64, '1'), psk2(64, '2');
  ASSERT_TRUE(a->device->ipcSet("public_key=" + b->publicHex() + "\npreshared_key=" + psk1 + "\n"));
  ASSERT_TRUE(b->device->ipcSet("public_key=" + a->publicHex() + "\npreshared_key=" + psk2 + "\n"));
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "x"));
  pump(net, {a.get(), b.get()});
  EXPECT_TRUE(b->tun->take().empty());
  // Once B's key matches A's, A's next retry, due within 5.4 s, completes and delivers the held
  // packet.
  ASSERT_TRUE(b->device->ipcSet("public_key=" + a->publicHex() + "\npreshared_key=" + psk1 + "\n"));
  advance(5400ms);
  EXPECT_EQ(1u, b->tun->take().size());
}

TEST_F(DeviceTest, UnderLoadAnswersWithCookieAndHonoursIt) {
  // Forced load makes B answer a valid initiation with a cookie reply instead of a response.
  b->device->forceUnderLoad(true);
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "busy"));
  pump(net, {a.get(), b.get()});
  EXPECT_EQ(1, net.count(MessageType::CookieReply));
  EXPECT_EQ(0, net.count(MessageType::Response));
  advance(5400ms);  // the retry carries mac2 from the cookie
  EXPECT_EQ(1, net.count(MessageType::Response));
  EXPECT_EQ(1u, b->tun->take().size());
}

TEST_F(DeviceTest, FloodOfHandshakesTurnsOnLoadByItself) {
  exchange("warm");
  EXPECT_FALSE(b->device->underLoad());
  // A backlog of initiations with a valid mac1 from many sources, handed over in one
  // batch: B is under load and answers cookies.
  std::vector<std::unique_ptr<Node>> forgers;
  // Each forger is a separate device with its own key. Its initiation carries a mac1 that is valid
  // for B's public key, but B does not know the forger as a peer. Addresses repeat every 100
  // forgers.
  for (int i = 0; i < kUnderLoadBacklog + 10; ++i) {
    auto& forger = *forgers.emplace_back(
        std::make_unique<Node>(net, ("198.51.100." + std::to_string(100 + i % 100) + ":1000").c_str()));
    std::string cfg = "private_key=" + forger.privateHex() + "\npublic_key=" + b->publicHex() +
                      "\nallowed_ip=10.0.0.2/32\nendpoint=" + b->address().toString() + "\n";
    ASSERT_TRUE(forger.device->ipcSet(cfg));
    ASSERT_TRUE(forger.device->up());
    forger.sendIp(ipv4("10.0.0.1", "10.0.0.2", "x"));
  }
  // Only B receives, so every queued initiation arrives in one handleDatagrams call; that backlog
  // is what turns load on.
  b->receive(net);
  EXPECT_TRUE(b->device->underLoad());
  EXPECT_GT(net.count(MessageType::CookieReply), 0);
  EXPECT_EQ(1, net.count(MessageType::Response)) << "only A's handshake got a response";
}

TEST_F(DeviceTest, HostileDatagramsGetNoAnswerAndDoNotStopTraffic) {
  exchange("warm");
  net.clearLog();
  Endpoint attacker = ep("198.51.100.66:6666");
  // A fixed seed makes the stream of junk the same on every run.
  std::mt19937 rng(42);
  auto randomBytes = [&](std::size_t n) {
    ByteVec v(n);
    for (auto& c : v) c = static_cast<std::uint8_t>(rng());
    return v;
  };
  for (int i = 0; i < 2000; ++i) {
    ByteVec d;
    switch (i % 5) {
      case 0: d = randomBytes(rng() % 200); break;
      // Cases 1 to 3 use the exact sizes of handshake and cookie messages, with a valid type byte
      // and zeroed reserved bytes. This lets them pass size and type checks before failing
      // authentication.
      case 1: d = randomBytes(msg::kInitiationSize); d[0] = 1; d[1] = d[2] = d[3] = 0; break;  // forged, bad mac1
      case 2: d = randomBytes(msg::kResponseSize); d[0] = 2; d[1] = d[2] = d[3] = 0; break;
      case 3: d = randomBytes(msg::kCookieReplySize); d[0] = 3; d[1] = d[2] = d[3] = 0; break;
      // Transport-shaped junk of 32 to 131 bytes, carrying a random receiver index.
      default: d = randomBytes(32 + rng() % 100); d[0] = 4; d[1] = d[2] = d[3] = 0; break;
    }
    net.deliver(Datagram{attacker, b->address(), d});
    if (i % 100 == 0) {
      // Every hundredth iteration sends one real packet, 20 in total, interleaved with the junk.
      a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "during " + std::to_string(i)));
    }
    if (i % 50 == 0) pump(net, {a.get(), b.get()});
  }
  pump(net, {a.get(), b.get()});
  int toAttacker = 0;
  for (auto& d : net.log) toAttacker += d.to == attacker;
  EXPECT_EQ(0, toAttacker) << "no answer at all to unauthenticated packets";
  // All 20 real packets must arrive despite the junk, and the second take() confirms that none
  // arrives twice.
  EXPECT_EQ(20u, b->tun->take().size()) << "the transfer went on";
  EXPECT_TRUE(b->tun->take().empty());
}

TEST_F(DeviceTest, SeveralPeersRouteByLongestPrefix) {
  Node c(net, "203.0.113.3:51820");
  // A's /24 for C overlaps the /32 for B. Longest-prefix matching sends .2 to B and .3 to C.
  ASSERT_TRUE(a->device->ipcSet("public_key=" + c.publicHex() + "\nallowed_ip=10.0.0.0/24\nendpoint=" +
                                c.address().toString() + "\n"));
  // C is given no endpoint for A and learns it from A's initiation.
  ASSERT_TRUE(c.device->ipcSet("private_key=" + c.privateHex() + "\npublic_key=" + a->publicHex() +
                               "\nallowed_ip=10.0.0.1/32\n"));
  ASSERT_TRUE(c.device->up());
  a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "to b"));
  a->sendIp(ipv4("10.0.0.1", "10.0.0.3", "to c"));
  pump(net, {a.get(), b.get(), &c});
  auto atB = b->tun->take();
  auto atC = c.tun->take();
  ASSERT_EQ(1u, atB.size());
  ASSERT_EQ(1u, atC.size());
  EXPECT_EQ("to b", payloadOf(atB[0]));
  EXPECT_EQ("to c", payloadOf(atC[0]));
}

TEST_F(DeviceTest, IPv6InsideTheTunnel) {
  // The IPv6 prefixes are added alongside the existing IPv4 ones; nothing is replaced.
  ASSERT_TRUE(a->device->ipcSet("public_key=" + b->publicHex() + "\nallowed_ip=fd00::2/128\n"));
  ASSERT_TRUE(b->device->ipcSet("public_key=" + a->publicHex() + "\nallowed_ip=fd00::1/128\n"));
  a->sendIp(ipv6("fd00::1", "fd00::2", "six"));
  pump(net, {a.get(), b.get()});
  auto atB = b->tun->take();
  ASSERT_EQ(1u, atB.size());
  EXPECT_EQ("six", payloadOf(atB[0]));
  // fd00::3 is not among the addresses A allows for B, so A drops it on receive.
  b->sendIp(ipv6("fd00::3", "fd00::1", "not from b's addresses"));
  pump(net, {a.get(), b.get()});
  EXPECT_TRUE(a->tun->take().empty());
}

TEST_F(DeviceTest, ConfigurationChangesAndErrors) {
  // A bare "set=1" with no keys is accepted as a no-op.
  EXPECT_TRUE(a->device->ipcSet("set=1"));
  EXPECT_TRUE(a->device->ipcSet("set=1\nfwmark=0\n"));
  auto r = a->device->ipcSet("listen_port=abc\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(EINVAL, uapiErrno(r.error()));
  // update_only does not create; remove removes; replace_allowed_ips replaces.
  std::string other(64, 'c');
  // update_only with an unknown key creates nothing, so only B remains.
  ASSERT_TRUE(a->device->ipcSet("public_key=" + other + "\nupdate_only=true\nallowed_ip=10.1.0.0/16\n"));
  EXPECT_EQ(1u, a->device->peerCount());
  ASSERT_TRUE(a->device->ipcSet("public_key=" + b->publicHex() + "\nreplace_allowed_ips=true\nallowed_ip=10.2.0.0/16\n"));
  std::string get = *a->device->ipcGet();
  EXPECT_EQ("10.2.0.0/16", uapiValue(get, "allowed_ip"));
  EXPECT_EQ(std::string::npos, get.find("10.0.0.2/32"));
  ASSERT_TRUE(a->device->ipcSet("public_key=" + b->publicHex() + "\nremove=true\n"));
  EXPECT_EQ(0u, a->device->peerCount());
  // replace_peers removes all existing peers before the new key is added.
  ASSERT_TRUE(a->device->ipcSet("replace_peers=true\npublic_key=" + other + "\n"));
  EXPECT_EQ(1u, a->device->peerCount());
  // Our own public key is never a peer.
  ASSERT_TRUE(a->device->ipcSet("public_key=" + a->publicHex() + "\n"));
  EXPECT_EQ(1u, a->device->peerCount());
  // Uses the reply captured before the removals: its first line is the device's private key.
  EXPECT_EQ("private_key=" + a->privateHex(), get.substr(0, get.find('\n')));
}

}  // namespace
}  // namespace wgtest
