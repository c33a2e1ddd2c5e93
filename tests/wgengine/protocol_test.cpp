// The protocol's pieces on their own: handshake, cookie, replay window, routing table,
// rate limiter and the configuration parser.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "wgengine/allowedips.h"
#include "wgengine/cookie.h"
#include "wgengine/noise.h"
#include "wgengine/ratelimiter.h"
#include "wgengine/replay.h"
#include "wgengine/uapi.h"

namespace wgengine {
namespace {

struct Pair {
  Identity initiator, responder;
  PeerStatics atInitiator, atResponder;  // each side's view of the other
  // Builds two fresh identities and each side's PeerStatics toward the other; precompute runs
  // last, after remoteStatic and any preshared key are filled in on both views.
  Pair(bool withPsk = false) {
    initiator.set(generatePrivateKey());
    responder.set(generatePrivateKey());
    atInitiator.remoteStatic = responder.publicKey;
    atResponder.remoteStatic = initiator.publicKey;
    if (withPsk) {
      // One random preshared key is copied into both views so the two sides agree; the mismatch
      // test further down shows a handshake fails when they differ.
      randomBytes(atInitiator.presharedKey.data(), 32);
      atResponder.presharedKey = atInitiator.presharedKey;
    }
    precompute(atInitiator, initiator);
    precompute(atResponder, responder);
  }
};

// kdf fills as many outputs as the pointer array holds, so the three-output and one-output calls
// on the same key and input must agree on their first output.
TEST(Crypto, KdfOutputsChainAndDiffer) {
  std::uint8_t key[32] = {1}, input[5] = {9, 8, 7, 6, 5};
  std::uint8_t a[32], b[32], c[32], a1[32];
  std::uint8_t* three[] = {a, b, c};
  std::uint8_t* one[] = {a1};
  kdf(three, Bytes(key, 32), Bytes(input, 5));
  kdf(one, Bytes(key, 32), Bytes(input, 5));
  EXPECT_EQ(0, std::memcmp(a, a1, 32)) << "KDF1 is the first output of KDF3";
  EXPECT_NE(0, std::memcmp(a, b, 32));
  EXPECT_NE(0, std::memcmp(b, c, 32));
  // τ2 = HMAC(τ0, τ1 ‖ 2), computed by hand.
  std::uint8_t t0[32], t2[32], two = 2;
  // First HMAC gives τ0 from key and input; the second uses `a` as τ1, since `a` is the first kdf
  // output.
  hmac(t0, Bytes(key, 32), {Bytes(input, 5)});
  hmac(t2, Bytes(t0, 32), {Bytes(a, 32), Bytes(&two, 1)});
  EXPECT_EQ(0, std::memcmp(b, t2, 32));
}

// The text is 15 characters plus its terminating NUL, so 16 bytes are sealed and the sealed buffer
// is 16 plus a 16-byte tag, 32 in all.
TEST(Crypto, AeadRejectsTamperingAndWrongCounter) {
  SymmetricKey k;
  randomBytes(k.data(), 32);
  const char text[] = "sixteen bytes!!";
  std::uint8_t sealed[16 + 16], plain[16];
  aeadSeal(sealed, k, 7, Bytes(reinterpret_cast<const std::uint8_t*>(text), 16), Bytes());
  EXPECT_TRUE(aeadOpen(plain, k, 7, Bytes(sealed, 32), Bytes()));
  EXPECT_EQ(0, std::memcmp(plain, text, 16));
  // The counter is part of the nonce: the same ciphertext opened with 8 instead of 7 must fail, as
  // must one flipped bit in the body.
  EXPECT_FALSE(aeadOpen(plain, k, 8, Bytes(sealed, 32), Bytes()));
  sealed[3] ^= 1;
  EXPECT_FALSE(aeadOpen(plain, k, 7, Bytes(sealed, 32), Bytes()));
}

TEST(Crypto, KeysRoundTripAndRejectBadText) {
  PrivateKey k = generatePrivateKey();
  PublicKey pub = publicKeyOf(k);
  EXPECT_EQ(pub, *parseHexKey(toHex(pub)));
  EXPECT_EQ(pub, *parseBase64Key(toBase64(pub)));
  // "zz" has the wrong length, 64 'g' has the right length but is not hex, and "abc" is not a
  // whole base64 key.
  EXPECT_FALSE(parseHexKey("zz"));
  EXPECT_FALSE(parseHexKey(std::string(64, 'g')));
  EXPECT_FALSE(parseBase64Key("abc"));
}

TEST(Noise, HandshakeGivesMatchingKeysWithAndWithoutPsk) {
  // Runs the full initiation and response once without and once with a preshared key.
  for (bool psk : {false, true}) {
    Pair p(psk);
    Handshake hi, hr;
    std::uint8_t init[msg::kInitiationSize], resp[msg::kResponseSize];
    ASSERT_TRUE(createInitiation(init, hi, p.initiator, p.atInitiator, 11, tai64n(1'000'000'000)));
    EXPECT_EQ(MessageType::Initiation, classify(init, sizeof init));
    // The responder finds the sender's statics through this lookup; any key but the initiator's
    // yields nullptr, i.e. an unknown peer.
    auto consumed = consumeInitiation(init, p.responder, [&](const PublicKey& k) -> const PeerStatics* {
      return k == p.initiator.publicKey ? &p.atResponder : nullptr;
    });
    ASSERT_TRUE(consumed);
    EXPECT_EQ(p.initiator.publicKey, consumed->remoteStatic);
    EXPECT_EQ(tai64n(1'000'000'000), consumed->timestamp);
    // 11 is the initiator's sender index; the responder stores it as remoteIndex, and later the
    // initiator stores the responder's 22 the same way.
    EXPECT_EQ(11u, consumed->state.remoteIndex);
    hr = consumed->state;
    ASSERT_TRUE(createResponse(resp, hr, p.responder, p.atResponder, 22));
    ASSERT_TRUE(consumeResponse(resp, hi, p.initiator, p.atInitiator));
    auto ki = deriveSession(hi);
    auto kr = deriveSession(hr);
    ASSERT_TRUE(ki && kr);
    // Keys cross over: what one side sends with, the other receives with, and a side's two
    // directions differ.
    EXPECT_EQ(ki->send.b, kr->receive.b);
    EXPECT_EQ(ki->receive.b, kr->send.b);
    EXPECT_NE(ki->send.b, ki->receive.b);
    EXPECT_EQ(22u, ki->remoteIndex);
    EXPECT_EQ(11u, kr->remoteIndex);
    EXPECT_EQ(Handshake::State::Zeroed, hi.state);
    EXPECT_TRUE(hi.chainingKey.isZero()) << "secrets are wiped once the session exists";
  }
}

TEST(Noise, BadMessagesFailAndLeaveStateUntouched) {
  Pair p;
  Handshake hi, hr;
  std::uint8_t init[msg::kInitiationSize], resp[msg::kResponseSize];
  ASSERT_TRUE(createInitiation(init, hi, p.initiator, p.atInitiator, 1, tai64n(5)));
  auto lookup = [&](const PublicKey& k) -> const PeerStatics* {
    return k == p.initiator.publicKey ? &p.atResponder : nullptr;
  };
  // Unknown initiator, tampered static, tampered timestamp.
  EXPECT_FALSE(consumeInitiation(init, p.responder, [](const PublicKey&) -> const PeerStatics* { return nullptr; }));
  // Flips one bit inside the static, timestamp and ephemeral fields in turn; each altered copy
  // must be refused.
  for (std::size_t at : {msg::kInitStatic + 3, msg::kInitTimestamp + 1, msg::kInitEphemeral}) {
    std::uint8_t bad[msg::kInitiationSize];
    std::memcpy(bad, init, sizeof bad);
    bad[at] ^= 0x40;
    EXPECT_FALSE(consumeInitiation(bad, p.responder, lookup)) << "byte " << at;
  }
  auto consumed = consumeInitiation(init, p.responder, lookup);
  ASSERT_TRUE(consumed);
  hr = consumed->state;
  ASSERT_TRUE(createResponse(resp, hr, p.responder, p.atResponder, 2));
  // Snapshot so the failed consumeResponse can be shown to leave the state and chaining key
  // unchanged.
  Handshake before = hi;
  resp[msg::kRespEmpty] ^= 1;
  EXPECT_FALSE(consumeResponse(resp, hi, p.initiator, p.atInitiator));
  EXPECT_EQ(Handshake::State::CreatedInitiation, hi.state);
  EXPECT_EQ(before.chainingKey.b, hi.chainingKey.b);
  // Restores the flipped byte, so the checks after this start from a valid response again.
  resp[msg::kRespEmpty] ^= 1;
  // A response to another index is not ours.
  std::uint8_t other[msg::kResponseSize];
  std::memcpy(other, resp, sizeof other);
  // The initiator's sender index is 1, so a response naming receiver 99 must be refused.
  putLE32(other + msg::kRespReceiver, 99);
  EXPECT_FALSE(consumeResponse(other, hi, p.initiator, p.atInitiator));
  // Mismatched preshared keys do not complete.
  Handshake hi2 = hi;
  PeerStatics withPsk = p.atInitiator;
  withPsk.presharedKey.b[0] = 1;
  EXPECT_FALSE(consumeResponse(resp, hi2, p.initiator, withPsk));
  // The original response still completes, proving none of the failed attempts consumed the
  // handshake.
  EXPECT_TRUE(consumeResponse(resp, hi, p.initiator, p.atInitiator));
}

// The reference implementations' label (2^62 + 10) and their rounding of the
// nanoseconds down to 2^24: a peer that moves to us with the same key is not refused.
TEST(Noise, Tai64nHasTheReferenceLabelAndRounding) {
  struct Case {
    std::int64_t unixNanos;
    const char* hex;
  } cases[] = {
      {0, "400000000000000a00000000"},
      {16'777'215, "400000000000000a00000000"},
      {16'777'216, "400000000000000a01000000"},
      {1'700'000'000'123'456'789LL, "400000006553f10a07000000"},
      {1'700'000'000'999'999'999LL, "400000006553f10a3b000000"},
  };
  for (const Case& c : cases) {
    Tai64n t = tai64n(c.unixNanos);
    EXPECT_EQ(c.hex, toHex(Bytes(t.data(), t.size()))) << c.unixNanos;
  }
  // 17 ms is more than the 2^24 ns step of about 16.8 ms: 123,456,789 ns falls in step 7 and
  // 140,456,789 ns in step 8, so b compares greater.
  auto a = tai64n(1'700'000'000'123'456'789LL), b = tai64n(1'700'000'000'123'456'789LL + 17'000'000);
  EXPECT_LT(std::memcmp(a.data(), b.data(), 12), 0) << "17 ms later is later";
}

TEST(Cookie, Mac1Mac2AndReplyRoundTrip) {
  // The checker's time comes from this clock, which is why advancing it below expires the cookie.
  base::FakeClock clock(false);
  base::ScopedClock scoped(clock);
  Pair p;
  CookieChecker checker;
  checker.setLocalKey(p.responder.publicKey);
  CookieMaker maker;
  maker.setRemoteKey(p.responder.publicKey);
  std::uint8_t init[msg::kInitiationSize];
  Handshake hi;
  ASSERT_TRUE(createInitiation(init, hi, p.initiator, p.atInitiator, 5, tai64n(1)));
  // Adds the MACs to the initiation; no cookie is held yet, so only mac1 verifies.
  maker.addMacs(MutableBytes(init, sizeof init));
  EXPECT_TRUE(checker.checkMac1(Bytes(init, sizeof init)));
  std::uint8_t src[] = {198, 51, 100, 7, 0x13, 0x88};
  EXPECT_FALSE(checker.checkMac2(Bytes(init, sizeof init), Bytes(src, 6))) << "no cookie yet";

  std::uint8_t reply[msg::kCookieReplySize];
  // The reply carries the initiation's sender index, 5, and the maker accepts it only once.
  checker.createReply(reply, Bytes(init, sizeof init), 5, Bytes(src, 6));
  EXPECT_EQ(5u, getLE32(reply + msg::kCookieReceiver));
  EXPECT_TRUE(maker.consumeReply(reply));
  EXPECT_FALSE(maker.consumeReply(reply)) << "one reply per message";
  // With the cookie now held, the new MACs pass mac2 for the source that got the cookie and fail
  // for one differing in a single address byte.
  maker.addMacs(MutableBytes(init, sizeof init));
  EXPECT_TRUE(checker.checkMac2(Bytes(init, sizeof init), Bytes(src, 6)));
  std::uint8_t otherSrc[] = {198, 51, 100, 8, 0x13, 0x88};
  EXPECT_FALSE(checker.checkMac2(Bytes(init, sizeof init), Bytes(otherSrc, 6)));
  // Cookies expire with the responder's secret.
  clock.advance(std::chrono::seconds(121));
  EXPECT_FALSE(checker.checkMac2(Bytes(init, sizeof init), Bytes(src, 6)));
  // A mac1 for someone else's key fails.
  CookieChecker stranger;
  // A checker keyed to a different public key computes a different mac1.
  stranger.setLocalKey(p.initiator.publicKey);
  EXPECT_FALSE(stranger.checkMac1(Bytes(init, sizeof init)));
}

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  ReplayWindow w;
  struct Step {
    std::uint64_t counter;
    bool accepted;
  } steps[] = {
      {0, true},    {0, false},     {1, true},    {1, false},  {9, true},   {8, true},      {7, true},
      {7, false},   {10000, true},  {10000 - ReplayWindow::kWindow, true}, {10000 - ReplayWindow::kWindow - 1, false},
      {9999, true}, {20000, true},  {10000, false}, {19999, true}, {kRejectAfterMessages - 1, true},
      {kRejectAfterMessages, false}, {kRejectAfterMessages - 2, true},
  };
  for (const Step& s : steps) EXPECT_EQ(s.accepted, w.accept(s.counter)) << "counter " << s.counter;
}

TEST(ReplayWindow, JumpClearsStaleBitsAcrossTheRing) {
  ReplayWindow w;
  for (std::uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(w.accept(i));
  // 8192 ahead lands on the same ring slot as 0..63: those bits must be cleared.
  ASSERT_TRUE(w.accept(8192 + 5));
  // Counters in the reused slots are accepted once, then 8192 + 5 is refused as a duplicate.
  EXPECT_TRUE(w.accept(8192 + 4));
  EXPECT_TRUE(w.accept(8192));
  EXPECT_FALSE(w.accept(8192 + 5));
}

TEST(AllowedIps, LongestPrefixWinsPerFamily) {
  AllowedIps<int> t;
  // Maps a missing owner to 0, so 0 means no prefix covers the address.
  auto ownerOf = [&](const char* addr) {
    auto a = *parsePrefix(addr);
    const int* o = t.lookup(a.addr.data(), a.family);
    return o == nullptr ? 0 : *o;
  };
  EXPECT_EQ(0, ownerOf("10.1.2.3")) << "an empty table owns nothing";
  auto add = [&](const char* p, int owner) { t.insert(*parsePrefix(p), owner); };
  add("0.0.0.0/0", 1);
  add("10.0.0.0/8", 2);
  add("10.1.2.0/24", 3);
  add("10.1.2.3/32", 4);
  add("::/0", 5);
  add("fd00::/64", 6);
  struct Case {
    const char* addr;
    int owner;
  } cases[] = {{"8.8.8.8", 1},   {"10.9.9.9", 2}, {"10.1.2.200", 3}, {"10.1.2.3", 4},
               {"2001:db8::1", 5}, {"fd00::99", 6}, {"fd00:0:0:1::1", 5}};
  for (const Case& c : cases) EXPECT_EQ(c.owner, ownerOf(c.addr)) << c.addr;
  t.removeOwner(3);
  EXPECT_EQ(2, ownerOf("10.1.2.200"));
  t.removeOwner(5);
  EXPECT_EQ(0, ownerOf("2001:db8::1")) << "no IPv6 prefix left covers it";
  EXPECT_EQ(6, ownerOf("fd00::99"));
  auto mine = t.prefixesOf(4);
  ASSERT_EQ(1u, mine.size());
  EXPECT_EQ("10.1.2.3/32", mine[0].toString());
  EXPECT_EQ("10.1.0.0/16", parsePrefix("10.1.255.7/16")->toString()) << "host bits cleared";
  for (const char* bad : {"10.0.0.0/33", "fd00::/129", "nope/8", "10.0.0.0/", "10.0.0.0/-1"}) {
    EXPECT_FALSE(parsePrefix(bad)) << bad;
  }
}

TEST(RateLimiter, AllowsBurstThenFiftyPerSecondPerSource) {
  base::FakeClock clock(false);
  base::ScopedClock scoped(clock);
  RateLimiter rl;
  std::uint8_t a[4] = {198, 51, 100, 1}, b[4] = {198, 51, 100, 2};
  int allowed = 0;
  // With the clock frozen, 20 attempts from one source get exactly kBurst through.
  for (int i = 0; i < 20; ++i) allowed += rl.allow(a, 4);
  EXPECT_EQ(RateLimiter::kBurst, allowed);
  EXPECT_TRUE(rl.allow(b, 4)) << "another source has its own bucket";
  allowed = 0;
  // 100 steps of 10 ms make one second, in which about 50 packets are allowed.
  for (int i = 0; i < 100; ++i) {
    clock.advance(std::chrono::milliseconds(10));
    allowed += rl.allow(a, 4);
  }
  EXPECT_NEAR(50, allowed, 1);
  clock.advance(std::chrono::seconds(2));
  // After 2 s idle, garbage collection drops both sources' buckets.
  rl.collectGarbage();
  EXPECT_EQ(0u, rl.size());
}

TEST(Uapi, ParsesInterfaceAndPeerKeys) {
  std::string pub(64, 'a'), psk(64, '1');
  // Each public_key starts a new peer; the blank line ends parsing, so the unknown key after it
  // raises no error, unlike "bogus" in the next test.
  auto r = parseUapiSet("private_key=" + std::string(64, '0') + "\nlisten_port=51820\nfwmark=0\nreplace_peers=true\n" +
                        "public_key=" + pub + "\npreshared_key=" + psk +
                        "\nendpoint=[fd00::1]:9000\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                        "allowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\nprotocol_version=1\n"
                        "public_key=" + std::string(64, 'b') + "\nremove=true\n\nignored=after blank line\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->privateKey->isZero());
  EXPECT_EQ(51820, *r->listenPort);
  EXPECT_TRUE(r->replacePeers);
  ASSERT_EQ(2u, r->peers.size());
  EXPECT_EQ("[fd00::1]:9000", r->peers[0].endpoint->toString());
  EXPECT_EQ(25, *r->peers[0].persistentKeepalive);
  EXPECT_EQ(2u, r->peers[0].allowedIps.size());
  EXPECT_TRUE(r->peers[0].replaceAllowedIps);
  EXPECT_TRUE(r->peers[1].remove);
}

// Each bad input must fail, and uapiErrno must map its error to the listed errno: EPROTONOSUPPORT
// for an unknown protocol version, EINVAL for the rest.
TEST(Uapi, RejectsBadInputWithErrno) {
  std::string pk = "public_key=" + std::string(64, 'a') + "\n";
  struct Case {
    std::string text;
    int code;
  } cases[] = {
      {"listen_port=70000\n", EINVAL},
      {"private_key=abc\n", EINVAL},
      {"bogus=1\n", EINVAL},
      {"no equals sign\n", EINVAL},
      {pk + "endpoint=host.example:1\n", EINVAL},
      {pk + "endpoint=10.0.0.1\n", EINVAL},
      {pk + "allowed_ip=10.0.0.0/40\n", EINVAL},
      {pk + "persistent_keepalive_interval=-1\n", EINVAL},
      {pk + "protocol_version=2\n", EPROTONOSUPPORT},
      {pk + "listen_port=1\n", EINVAL},  // interface keys come before peers
      {"replace_peers=false\n", EINVAL},
  };
  for (const Case& c : cases) {
    auto r = parseUapiSet(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(c.code, uapiErrno(r.error())) << c.text;
  }
}

}  // namespace
}  // namespace wgengine
