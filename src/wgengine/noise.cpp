/*
 * Builds and reads the handshake messages and turns a finished handshake into session keys. The
 * initiator calls createInitiation then consumeResponse; the responder calls consumeInitiation
 * then createResponse; each side ends with deriveSession. Each step that takes a Handshake builds
 * the new state in a local and assigns it only on success, so a failed create or consume leaves
 * the caller's state as it was. Both sides start from one chaining key and hash, computed once
 * from the protocol names.
 */
#include "wgengine/noise.h"

#include <cstring>

namespace wgengine {

namespace {

struct InitialChain {
  std::uint8_t chainingKey[kHashSize];
  std::uint8_t hash[kHashSize];
  InitialChain() {
    auto construction = reinterpret_cast<const std::uint8_t*>(kConstruction);
    auto identifier = reinterpret_cast<const std::uint8_t*>(kIdentifier);
    // The -1 leaves out each string's terminating NUL; the hash is HASH(chaining key ||
    // identifier).
    wgengine::hash(chainingKey, {Bytes(construction, sizeof kConstruction - 1)});
    wgengine::hash(hash, {Bytes(chainingKey, kHashSize), Bytes(identifier, sizeof kIdentifier - 1)});
  }
};

const InitialChain& initialChain() {
  // Computed once, on first use; C++ makes that initialization thread-safe.
  static const InitialChain chain;
  return chain;
}

// h = HASH(h || data).
void mixHash(Secret<kHashSize>& h, Bytes data) { hash(h.data(), {Bytes(h), data}); }

void mixKey(Secret<kHashSize>& ck, Bytes input) {
  std::uint8_t* outs[] = {ck.data()};
  kdf(outs, Bytes(ck), input);
}

void mixKey2(Secret<kHashSize>& ck, SymmetricKey& key, Bytes input) {
  std::uint8_t* outs[] = {ck.data(), key.data()};
  kdf(outs, Bytes(ck), input);
}

// Three KDF outputs: the new chaining key, a value mixed into the hash, and the key that seals or
// opens the empty payload.
void mixPsk(Secret<kHashSize>& ck, Secret<kHashSize>& h, SymmetricKey& key, Bytes psk) {
  Secret<kHashSize> tau;
  std::uint8_t* outs[] = {ck.data(), tau.data(), key.data()};
  kdf(outs, Bytes(ck), psk);
  mixHash(h, tau);
}

// Both sides mix in the responder's static key: the initiator passes the peer's key and the
// responder its own, so their hashes agree.
void startChain(Secret<kHashSize>& ck, Secret<kHashSize>& h, const PublicKey& responderStatic) {
  std::memcpy(ck.data(), initialChain().chainingKey, kHashSize);
  std::memcpy(h.data(), initialChain().hash, kHashSize);
  mixHash(h, responderStatic);
}

}  // namespace

Tai64n tai64n(std::int64_t unixNanos) {
  Tai64n t{};
  std::int64_t secs = unixNanos / 1'000'000'000;
  std::int64_t nanos = unixNanos % 1'000'000'000;
  // Floor division for times before 1970: -1 ns gives secs -1 and nanos 999'999'999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  // The label the reference implementations write: 2^62 plus the 10 s TAI offset. A peer
  // moving to us from one of them with the same key would otherwise be 10 s in our past.
  std::uint64_t s = kTai64Label + static_cast<std::uint64_t>(secs);
  // Rounded down to 2^24 ns (about 16.8 ms) so that the stamp does not reveal a precise
  // clock, as they do.
  nanos &= ~std::int64_t{kTai64nNanosMask};
  // Seconds go in 8 big-endian bytes, then the rounded nanoseconds in 4. For example, 999'999'999
  // ns were cut to 989'855'744, which is 59 × 2^24.
  for (int i = 0; i < 8; ++i) t[i] = static_cast<std::uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(nanos) >> (24 - 8 * i));
  return t;
}

void Identity::set(const PrivateKey& k) {
  privateKey = k;
  clampPrivateKey(privateKey);
  publicKey = publicKeyOf(privateKey);
  // A key that clamps to zero leaves hasKey false.
  hasKey = !privateKey.isZero();
}

void Identity::clear() {
  privateKey.clear();
  publicKey = {};
  hasKey = false;
}

void Handshake::clear() {
  state = State::Zeroed;
  hash.clear();
  chainingKey.clear();
  ephemeralPrivate.clear();
  remoteEphemeral = {};
  localIndex = 0;
  remoteIndex = 0;
}

void precompute(PeerStatics& p, const Identity& id) {
  p.staticStatic.clear();
  // Valid only with an identity and a DH that x25519 accepts; the old secret is wiped first either
  // way.
  p.staticStaticValid = id.hasKey && x25519(p.staticStatic, id.privateKey, p.remoteStatic);
}

bool createInitiation(std::uint8_t* out, Handshake& hs, const Identity& id, const PeerStatics& peer,
                      std::uint32_t localIndex, const Tai64n& now) {
  return createInitiation(out, hs, id, peer, localIndex, now, generatePrivateKey());
}

bool createInitiation(std::uint8_t* out, Handshake& hs, const Identity& id, const PeerStatics& peer,
                      std::uint32_t localIndex, const Tai64n& now, const PrivateKey& ephemeralKey) {
  if (!id.hasKey || !peer.staticStaticValid) return false;
  Handshake next;
  startChain(next.chainingKey, next.hash, peer.remoteStatic);
  next.ephemeralPrivate = ephemeralKey;
  PublicKey ephemeral = publicKeyOf(next.ephemeralPrivate);

  // Zeroing leaves the header's three reserved bytes at zero, as classify requires, and both macs
  // empty for the caller to fill.
  std::memset(out, 0, msg::kInitiationSize);
  out[0] = static_cast<std::uint8_t>(MessageType::Initiation);
  putLE32(out + msg::kInitSender, localIndex);
  std::memcpy(out + msg::kInitEphemeral, ephemeral.data(), kKeySize);
  mixKey(next.chainingKey, ephemeral);
  mixHash(next.hash, ephemeral);

  Secret<32> dh;
  SymmetricKey key;
  if (!x25519(dh, next.ephemeralPrivate, peer.remoteStatic)) return false;
  mixKey2(next.chainingKey, key, dh);
  // The sealed static key takes 48 bytes, 32 plus the tag, with the running hash as associated
  // data. Counter 0 is used because each derived key seals only once.
  aeadSeal(out + msg::kInitStatic, key, 0, id.publicKey, next.hash);
  mixHash(next.hash, Bytes(out + msg::kInitStatic, kKeySize + kTagSize));

  // The second key comes from the precomputed static-static DH, so only the ephemeral DH above is
  // computed per initiation.
  mixKey2(next.chainingKey, key, peer.staticStatic);
  aeadSeal(out + msg::kInitTimestamp, key, 0, now, next.hash);
  mixHash(next.hash, Bytes(out + msg::kInitTimestamp, now.size() + kTagSize));

  next.localIndex = localIndex;
  next.state = Handshake::State::CreatedInitiation;
  hs = next;
  return true;
}

// The sender's static key is decrypted before `lookup` is called, and an unknown peer, or one
// without usable statics, fails there. The timestamp is returned, not checked, for the caller to
// compare with the last one.
std::optional<ConsumedInitiation> consumeInitiation(const std::uint8_t* in, const Identity& id,
                                                    const std::function<const PeerStatics*(const PublicKey&)>& lookup) {
  if (!id.hasKey) return std::nullopt;
  ConsumedInitiation r;
  Handshake& st = r.state;
  startChain(st.chainingKey, st.hash, id.publicKey);
  std::memcpy(st.remoteEphemeral.data(), in + msg::kInitEphemeral, kKeySize);
  mixKey(st.chainingKey, st.remoteEphemeral);
  mixHash(st.hash, st.remoteEphemeral);

  Secret<32> dh;
  SymmetricKey key;
  if (!x25519(dh, id.privateKey, st.remoteEphemeral)) return std::nullopt;
  mixKey2(st.chainingKey, key, dh);
  if (!aeadOpen(r.remoteStatic.data(), key, 0, Bytes(in + msg::kInitStatic, kKeySize + kTagSize), st.hash)) {
    return std::nullopt;
  }
  mixHash(st.hash, Bytes(in + msg::kInitStatic, kKeySize + kTagSize));

  const PeerStatics* peer = lookup(r.remoteStatic);
  if (peer == nullptr || !peer->staticStaticValid) return std::nullopt;
  mixKey2(st.chainingKey, key, peer->staticStatic);
  if (!aeadOpen(r.timestamp.data(), key, 0, Bytes(in + msg::kInitTimestamp, r.timestamp.size() + kTagSize),
                st.hash)) {
    return std::nullopt;
  }
  mixHash(st.hash, Bytes(in + msg::kInitTimestamp, r.timestamp.size() + kTagSize));
  st.remoteIndex = getLE32(in + msg::kInitSender);
  st.state = Handshake::State::ConsumedInitiation;
  return r;
}

bool createResponse(std::uint8_t* out, Handshake& hs, const Identity& id, const PeerStatics& peer,
                    std::uint32_t localIndex) {
  return createResponse(out, hs, id, peer, localIndex, generatePrivateKey());
}

bool createResponse(std::uint8_t* out, Handshake& hs, const Identity& id, const PeerStatics& peer,
                    std::uint32_t localIndex, const PrivateKey& ephemeralKey) {
  // Continues the state that consumeInitiation returned; any other state is refused.
  if (hs.state != Handshake::State::ConsumedInitiation || !id.hasKey) return false;
  Handshake next = hs;
  next.ephemeralPrivate = ephemeralKey;
  PublicKey ephemeral = publicKeyOf(next.ephemeralPrivate);

  std::memset(out, 0, msg::kResponseSize);
  out[0] = static_cast<std::uint8_t>(MessageType::Response);
  putLE32(out + msg::kRespSender, localIndex);
  putLE32(out + msg::kRespReceiver, next.remoteIndex);
  std::memcpy(out + msg::kRespEphemeral, ephemeral.data(), kKeySize);
  mixKey(next.chainingKey, ephemeral);
  mixHash(next.hash, ephemeral);

  Secret<32> dh;
  // Two DHs follow: our ephemeral key with theirs, then with their static key.
  if (!x25519(dh, next.ephemeralPrivate, next.remoteEphemeral)) return false;
  mixKey(next.chainingKey, dh);
  if (!x25519(dh, next.ephemeralPrivate, peer.remoteStatic)) return false;
  mixKey(next.chainingKey, dh);

  SymmetricKey key;
  // The preshared key is mixed in last, after all DHs.
  mixPsk(next.chainingKey, next.hash, key, peer.presharedKey);
  aeadSeal(out + msg::kRespEmpty, key, 0, Bytes(), next.hash);
  mixHash(next.hash, Bytes(out + msg::kRespEmpty, kTagSize));

  next.localIndex = localIndex;
  next.state = Handshake::State::CreatedResponse;
  hs = next;
  return true;
}

bool consumeResponse(const std::uint8_t* in, Handshake& hs, const Identity& id, const PeerStatics& peer) {
  if (hs.state != Handshake::State::CreatedInitiation || !id.hasKey) return false;
  // The receiver index must be the one our initiation sent; it is checked before any DH work.
  if (getLE32(in + msg::kRespReceiver) != hs.localIndex) return false;
  Handshake next = hs;
  std::memcpy(next.remoteEphemeral.data(), in + msg::kRespEphemeral, kKeySize);
  mixKey(next.chainingKey, next.remoteEphemeral);
  mixHash(next.hash, next.remoteEphemeral);

  Secret<32> dh;
  if (!x25519(dh, next.ephemeralPrivate, next.remoteEphemeral)) return false;
  mixKey(next.chainingKey, dh);
  if (!x25519(dh, id.privateKey, next.remoteEphemeral)) return false;
  mixKey(next.chainingKey, dh);

  SymmetricKey key;
  mixPsk(next.chainingKey, next.hash, key, peer.presharedKey);
  // The output buffer for a zero-length plaintext; only the tag is checked.
  std::uint8_t empty[1];
  if (!aeadOpen(empty, key, 0, Bytes(in + msg::kRespEmpty, kTagSize), next.hash)) return false;
  mixHash(next.hash, Bytes(in + msg::kRespEmpty, kTagSize));

  next.remoteIndex = getLE32(in + msg::kRespSender);
  next.state = Handshake::State::ConsumedResponse;
  hs = next;
  return true;
}

std::optional<SessionKeys> deriveSession(Handshake& hs) {
  bool initiator;
  if (hs.state == Handshake::State::ConsumedResponse) {
    initiator = true;
  } else if (hs.state == Handshake::State::CreatedResponse) {
    initiator = false;
  } else {
    return std::nullopt;
  }
  SessionKeys keys;
  keys.initiator = initiator;
  keys.localIndex = hs.localIndex;
  keys.remoteIndex = hs.remoteIndex;
  // The first KDF output is the initiator's sending key. The responder takes it as its receive
  // key, so each side's send key matches the other's receive key.
  std::uint8_t* outs[] = {initiator ? keys.send.data() : keys.receive.data(),
                          initiator ? keys.receive.data() : keys.send.data()};
  kdf(outs, Bytes(hs.chainingKey), Bytes());
  // Wipes the chaining key and the ephemeral key once the session keys exist; the other states
  // returned nullopt above with hs untouched.
  hs.clear();
  return keys;
}

}  // namespace wgengine
