// The handshake pieces against fixed vectors computed outside our code
// (tests/wgengine/vectors/generate.py: hashlib's BLAKE2s, Python's HMAC, the
// `cryptography` package's X25519 and ChaCha20-Poly1305): a slip in a label, an order of
// mixing or a key derivation changes the bytes even where two of our own devices would
// still agree with each other.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vectors/handshake_vectors.h"
#include "wgengine/cookie.h"
#include "wgengine/noise.h"

namespace wgtest {
namespace {

using namespace wgengine;
using ByteVec = std::vector<std::uint8_t>;

// Two hex characters make one byte, and an odd trailing character is ignored.
ByteVec unhex(std::string_view hex) {
  ByteVec out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

std::string hex(Bytes b) { return toHex(b); }

// Copies exactly k.size() bytes, so the hex must decode to at least that many.
PrivateKey privateKey(std::string_view h) {
  PrivateKey k;
  ByteVec b = unhex(h);
  std::memcpy(k.data(), b.data(), k.size());
  return k;
}

// Built through privateKey, so the same length rule applies.
SymmetricKey symmetric(std::string_view h) { return privateKey(h); }

// kdf fills as many outputs as the pointer array holds; the one-output call must reproduce the
// first of the three, and the two-output call checks empty input against its own vectors.
TEST(Vectors, Kdf) {
  ByteVec key = unhex(wgvectors::kKdfKey), input = unhex(wgvectors::kKdfInput);
  std::uint8_t t1[32], t2[32], t3[32];
  std::uint8_t* three[] = {t1, t2, t3};
  kdf(three, key, input);
  EXPECT_EQ(wgvectors::kKdf1, hex(Bytes(t1, 32)));
  EXPECT_EQ(wgvectors::kKdf2, hex(Bytes(t2, 32)));
  EXPECT_EQ(wgvectors::kKdf3, hex(Bytes(t3, 32)));
  std::uint8_t* one[] = {t1};
  kdf(one, key, input);
  EXPECT_EQ(wgvectors::kKdf1, hex(Bytes(t1, 32))) << "KDF1 is the first output of KDF3";
  std::uint8_t* two[] = {t1, t2};
  kdf(two, key, Bytes());
  EXPECT_EQ(wgvectors::kKdfEmpty1, hex(Bytes(t1, 32)));
  EXPECT_EQ(wgvectors::kKdfEmpty2, hex(Bytes(t2, 32)));
}

TEST(Vectors, Tai64n) {
  Tai64n t = tai64n(static_cast<std::int64_t>(wgvectors::kTai64nUnixNanos));
  EXPECT_EQ(wgvectors::kTai64n, hex(Bytes(t.data(), t.size())));
}

// Both identities come from fixed private keys, and each side's PeerStatics names the other as
// remote with one shared preshared key; precompute runs only after those fields are filled.
class HandshakeVectors : public ::testing::Test {
 protected:
  void SetUp() override {
    initiator.set(privateKey(wgvectors::kInitiatorPrivate));
    responder.set(privateKey(wgvectors::kResponderPrivate));
    toResponder.remoteStatic = responder.publicKey;
    toInitiator.remoteStatic = initiator.publicKey;
    for (PeerStatics* s : {&toResponder, &toInitiator}) s->presharedKey = symmetric(wgvectors::kPresharedKey);
    precompute(toResponder, initiator);
    precompute(toInitiator, responder);
    ByteVec ts = unhex(wgvectors::kInitiationTimestamp);
    std::memcpy(timestamp.data(), ts.data(), ts.size());
  }

  Identity initiator, responder;
  PeerStatics toResponder, toInitiator;
  Tai64n timestamp{};
};

// Passing a fixed ephemeral key makes the initiation deterministic; mac1 and mac2 are added
// afterwards by a CookieMaker keyed with the responder's public key, and only then do the bytes
// match the vector.
TEST_F(HandshakeVectors, InitiationResponseAndTransportKeys) {
  Handshake hsI;
  std::uint8_t initiation[msg::kInitiationSize];
  ASSERT_TRUE(createInitiation(initiation, hsI, initiator, toResponder, wgvectors::kInitiatorIndex, timestamp,
                               privateKey(wgvectors::kInitiatorEphemeral)));
  CookieMaker stampI;
  stampI.setRemoteKey(responder.publicKey);
  stampI.addMacs(MutableBytes(initiation, sizeof initiation));
  EXPECT_EQ(wgvectors::kInitiation, hex(Bytes(initiation, sizeof initiation)));

  ByteVec theirs = unhex(wgvectors::kInitiation);
  // The lookup maps the static key carried in the initiation to its PeerStatics and returns
  // nullptr for any other key.
  auto consumed = consumeInitiation(theirs.data(), responder, [&](const PublicKey& key) -> const PeerStatics* {
    return key == initiator.publicKey ? &toInitiator : nullptr;
  });
  ASSERT_TRUE(consumed);
  EXPECT_EQ(initiator.publicKey, consumed->remoteStatic);
  EXPECT_EQ(timestamp, consumed->timestamp);

  Handshake hsR = consumed->state;
  std::uint8_t response[msg::kResponseSize];
  ASSERT_TRUE(createResponse(response, hsR, responder, toInitiator, wgvectors::kResponderIndex,
                             privateKey(wgvectors::kResponderEphemeral)));
  CookieMaker stampR;
  stampR.setRemoteKey(initiator.publicKey);
  stampR.addMacs(MutableBytes(response, sizeof response));
  EXPECT_EQ(wgvectors::kResponse, hex(Bytes(response, sizeof response)));

  ByteVec theirResponse = unhex(wgvectors::kResponse);
  // The initiator consumes the vector bytes rather than its own response buffer, so this step is
  // checked against the outside computation.
  ASSERT_TRUE(consumeResponse(theirResponse.data(), hsI, initiator, toResponder));
  auto keysI = deriveSession(hsI);
  auto keysR = deriveSession(hsR);
  ASSERT_TRUE(keysI && keysR);
  EXPECT_EQ(wgvectors::kInitiatorSendKey, hex(keysI->send));
  EXPECT_EQ(wgvectors::kInitiatorReceiveKey, hex(keysI->receive));
  // One side's send key is the other side's receive key.
  EXPECT_EQ(wgvectors::kInitiatorSendKey, hex(keysR->receive));
  EXPECT_EQ(wgvectors::kInitiatorReceiveKey, hex(keysR->send));
  EXPECT_EQ(wgvectors::kResponderIndex, keysI->remoteIndex);
  EXPECT_EQ(wgvectors::kInitiatorIndex, keysR->remoteIndex);

  // The transport message is assembled by hand: type byte 4, the receiver index the responder
  // chose, counter 7, then the sealed payload after the header, with the same counter passed to
  // the seal.
  ByteVec payload = unhex(wgvectors::kTransportPayload);
  ByteVec transport(msg::kTransportHeaderSize + payload.size() + kTagSize);
  transport[0] = 4;
  putLE32(transport.data() + msg::kDataReceiver, keysI->remoteIndex);
  putLE64(transport.data() + msg::kDataCounter, 7);
  aeadSeal(transport.data() + msg::kTransportHeaderSize, keysI->send, 7, payload, Bytes());
  EXPECT_EQ(wgvectors::kTransport, hex(transport));

  // A full-size packet, sealed in place as the send path does, opened in place by the
  // responder; a flipped bit fails and leaves nothing of the plaintext behind.
  ByteVec large = unhex(wgvectors::kTransportLargePayload);
  ByteVec big(msg::kTransportHeaderSize + large.size() + kTagSize);
  big[0] = 4;
  putLE32(big.data() + msg::kDataReceiver, keysI->remoteIndex);
  putLE64(big.data() + msg::kDataCounter, 8);
  std::uint8_t* body = big.data() + msg::kTransportHeaderSize;
  std::copy(large.begin(), large.end(), body);
  aeadSeal(body, keysI->send, 8, Bytes(body, large.size()), Bytes());
  EXPECT_EQ(wgvectors::kTransportLarge, hex(big));
  // The copies are taken before the in-place open below replaces big's ciphertext with plaintext.
  ByteVec tampered = big, wrongCounter = big;
  ASSERT_TRUE(aeadOpen(body, keysR->receive, 8, Bytes(body, large.size() + kTagSize), Bytes()));
  EXPECT_EQ(large, ByteVec(body, body + large.size()));
  std::uint8_t* tamperedBody = tampered.data() + msg::kTransportHeaderSize;
  tamperedBody[100] ^= 1;
  EXPECT_FALSE(aeadOpen(tamperedBody, keysR->receive, 8, Bytes(tamperedBody, large.size() + kTagSize), Bytes()));
  // After a failed open the plaintext region must read as zeros.
  EXPECT_EQ(ByteVec(large.size(), 0), ByteVec(tamperedBody, tamperedBody + large.size()));
  std::uint8_t* wrongBody = wrongCounter.data() + msg::kTransportHeaderSize;
  // wrongCounter holds untouched ciphertext, so this failure comes only from counter 9 differing
  // from the 8 it was sealed with.
  EXPECT_FALSE(aeadOpen(wrongBody, keysR->receive, 9, Bytes(wrongBody, large.size() + kTagSize), Bytes()));
}

TEST_F(HandshakeVectors, CookieReplyAndMac2) {
  ByteVec secret = unhex(wgvectors::kCookieSecret), source = unhex(wgvectors::kCookieSource);
  std::uint8_t cookie[kMacSize];
  // The cookie is a MAC of the source bytes under the secret.
  mac(cookie, secret, source);
  EXPECT_EQ(wgvectors::kCookie, hex(Bytes(cookie, kMacSize)));

  // The sealed cookie with the responder's cookie key and the initiation's mac1.
  ByteVec initiation = unhex(wgvectors::kInitiation);
  const char label[] = "cookie--";
  std::uint8_t cookieKey[kHashSize];
  // The length 8 takes the label without its terminating NUL.
  hash(cookieKey, {Bytes(reinterpret_cast<const std::uint8_t*>(label), 8), responder.publicKey});
  ByteVec nonce = unhex(wgvectors::kCookieNonce);
  std::uint8_t sealed[kMacSize + kTagSize];
  // The initiation's mac1 field is the associated data, which binds the cookie to that initiation.
  xaeadSeal(sealed, Bytes(cookieKey, kHashSize), nonce.data(), Bytes(cookie, kMacSize),
            Bytes(initiation.data() + msg::kInitMac1, kMacSize));
  // The vector holds the whole reply, and at two hex characters per byte the sealed field starts 2
  // * kCookieSealed characters in.
  EXPECT_EQ(std::string(wgvectors::kCookieReply).substr(2 * msg::kCookieSealed), hex(Bytes(sealed, sizeof sealed)));

  // The initiator takes the reply and stamps its next initiation with mac2.
  CookieChecker checker;
  checker.setLocalKey(responder.publicKey);
  EXPECT_TRUE(checker.checkMac1(initiation));
  CookieMaker maker;
  maker.setRemoteKey(responder.publicKey);
  ByteVec again = initiation;
  // addMacs runs once before consumeReply, so the maker has stamped this initiation's mac1, the
  // value the reply is sealed against; the second addMacs then carries mac2.
  maker.addMacs(again);
  ByteVec reply = unhex(wgvectors::kCookieReply);
  ASSERT_TRUE(maker.consumeReply(reply.data()));
  maker.addMacs(again);
  EXPECT_EQ(wgvectors::kInitiationMac2, hex(Bytes(again.data() + msg::kInitMac2, kMacSize)));
}

}  // namespace
}  // namespace wgtest
