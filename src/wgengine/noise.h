// The Noise_IKpsk2 handshake as pure functions: bytes in, bytes out, state in a
// Handshake value. Nothing here touches sockets, peers' queues or the clock; callers
// pass the time and decide what a consumed message means for the peer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "wgengine/crypto.h"
#include "wgengine/messages.h"

namespace wgengine {

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";

using Tai64n = std::array<std::uint8_t, 12>;
inline constexpr std::uint64_t kTai64Label = 0x400000000000000a;
inline constexpr std::uint32_t kTai64nNanosMask = (1u << 24) - 1;
// TAI64N of a Unix time in nanoseconds: big-endian seconds + kTai64Label, then the
// nanoseconds rounded down to a multiple of 2^24.
Tai64n tai64n(std::int64_t unixNanos);

// The local static identity.
struct Identity {
  PrivateKey privateKey;
  PublicKey publicKey{};
  bool hasKey = false;
  void set(const PrivateKey& k);
  void clear();
};

struct Handshake {
  enum class State { Zeroed, CreatedInitiation, ConsumedInitiation, CreatedResponse, ConsumedResponse };
  State state = State::Zeroed;
  Secret<kHashSize> hash;
  Secret<kHashSize> chainingKey;
  PrivateKey ephemeralPrivate;
  PublicKey remoteEphemeral{};
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  void clear();
};

// What the initiator's and the responder's static keys give the handshake of one peer.
struct PeerStatics {
  PublicKey remoteStatic{};
  Secret<32> staticStatic;  // DH(local private, remote static), precomputed
  bool staticStaticValid = false;
  Secret<32> presharedKey;
};
void precompute(PeerStatics& p, const Identity& id);

// Writes an initiation (everything but mac1 and mac2) into out[148] and moves hs to
// CreatedInitiation. False when there is no identity or the peer's key is unusable.
bool createInitiation(std::uint8_t* out, Handshake& hs, const Identity& id, const PeerStatics& peer,
                      std::uint32_t localIndex, const Tai64n& now);
// The same with a given ephemeral key (fixed test vectors); the one above draws a fresh one.
bool createInitiation(std::uint8_t* out, Handshake& hs, const Identity& id, const PeerStatics& peer,
                      std::uint32_t localIndex, const Tai64n& now, const PrivateKey& ephemeral);

// The outcome of reading an initiation: who sent it, when, and the state to keep.
struct ConsumedInitiation {
  PublicKey remoteStatic{};
  Tai64n timestamp{};
  Handshake state;  // ConsumedInitiation, remoteIndex = sender
};
// `lookup` returns the statics of the peer with that public key, or nullptr when unknown.
std::optional<ConsumedInitiation> consumeInitiation(const std::uint8_t* in, const Identity& id,
                                                    const std::function<const PeerStatics*(const PublicKey&)>& lookup);

// Writes a response (without macs) into out[92] from a ConsumedInitiation state.
bool createResponse(std::uint8_t* out, Handshake& hs, const Identity& id, const PeerStatics& peer,
                    std::uint32_t localIndex);
bool createResponse(std::uint8_t* out, Handshake& hs, const Identity& id, const PeerStatics& peer,
                    std::uint32_t localIndex, const PrivateKey& ephemeral);

// Reads a response to hs (which must be CreatedInitiation with the receiver index of the
// message); hs becomes ConsumedResponse only on success and is untouched otherwise.
bool consumeResponse(const std::uint8_t* in, Handshake& hs, const Identity& id, const PeerStatics& peer);

// The transport keys of a finished handshake; the handshake is zeroed afterwards.
struct SessionKeys {
  SymmetricKey send;
  SymmetricKey receive;
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  bool initiator = false;
};
std::optional<SessionKeys> deriveSession(Handshake& hs);

}  // namespace wgengine
