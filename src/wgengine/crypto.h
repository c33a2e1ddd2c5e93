// The protocol's primitives as pure functions over buffers: X25519, ChaCha20-Poly1305,
// XChaCha20-Poly1305 (libsodium) and BLAKE2s with its HMAC and HKDF forms (libb2).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wgengine {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kXNonceSize = 24;

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// Zeroes the bytes so that a secret does not outlive its use (the compiler may not drop it).
void wipe(void* p, std::size_t n);

// Fixed-size secret material that zeroes itself when dropped or overwritten.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> b{};
  Secret() = default;
  Secret(const Secret& o) : b(o.b) {}
  Secret& operator=(const Secret& o) {
    if (this != &o) b = o.b;
    return *this;
  }
  ~Secret() { wipe(b.data(), N); }
  void clear() { wipe(b.data(), N); }
  std::uint8_t* data() { return b.data(); }
  const std::uint8_t* data() const { return b.data(); }
  static constexpr std::size_t size() { return N; }
  operator Bytes() const { return Bytes(b.data(), N); }
  bool isZero() const;
};

template <std::size_t N>
bool Secret<N>::isZero() const {
  std::uint8_t acc = 0;
  for (auto v : b) acc |= v;
  return acc == 0;
}

using PublicKey = std::array<std::uint8_t, kKeySize>;
using PrivateKey = Secret<kKeySize>;
using SymmetricKey = Secret<kKeySize>;

// Constant-time equality.
bool equalConstantTime(const void* a, const void* b, std::size_t n);
bool isZeroConstantTime(const void* p, std::size_t n);

void randomBytes(void* out, std::size_t n);
std::uint32_t randomUint32();

// X25519 keys. The private key is clamped as the protocol's key generator does.
PrivateKey generatePrivateKey();
void clampPrivateKey(PrivateKey& k);
PublicKey publicKeyOf(const PrivateKey& k);
// DH(private, public); false when the result is all zeros (a low-order point).
bool x25519(Secret<32>& out, const PrivateKey& priv, const PublicKey& pub);

// BLAKE2s-256 over the concatenation of the parts.
void hash(std::uint8_t out[kHashSize], std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output (mac1, mac2, cookie).
void mac(std::uint8_t out[kMacSize], Bytes key, Bytes data);
// HMAC over BLAKE2s (64-byte block).
void hmac(std::uint8_t out[kHashSize], Bytes key, std::initializer_list<Bytes> parts);
// KDF1/2/3: outputs τ1..τn of the HKDF construction; n is outs.size() (1 to 3).
void kdf(std::span<std::uint8_t* const> outs, Bytes key, Bytes input);

// ChaCha20-Poly1305 with the nonce 0^32 ‖ counter (little-endian). `out` holds
// plain.size() + 16 bytes; out and plain may be the same buffer.
void aeadSeal(std::uint8_t* out, Bytes key, std::uint64_t counter, Bytes plain, Bytes ad);
// `out` holds sealed.size() - 16 bytes; false when authentication fails.
bool aeadOpen(std::uint8_t* out, Bytes key, std::uint64_t counter, Bytes sealed, Bytes ad);
void xaeadSeal(std::uint8_t* out, Bytes key, const std::uint8_t nonce[kXNonceSize], Bytes plain, Bytes ad);
bool xaeadOpen(std::uint8_t* out, Bytes key, const std::uint8_t nonce[kXNonceSize], Bytes sealed, Bytes ad);

// Keys as the configuration formats write them.
std::string toHex(Bytes key);
std::string toBase64(Bytes key);
base::Result<PublicKey> parseHexKey(std::string_view text);
base::Result<PublicKey> parseBase64Key(std::string_view text);

// Little-endian helpers for the message fields.
inline void putLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void putLE64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t getLE32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline std::uint64_t getLE64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace wgengine
