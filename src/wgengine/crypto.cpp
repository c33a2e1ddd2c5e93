/*
 * Implements the primitives declared in crypto.h over libsodium, libb2 and OpenSSL. Randomness,
 * X25519 and base64 calls first run ensureSodium, so sodium_init happens once per process.
 * ChaCha20-Poly1305 sends plaintexts of kOpensslFromBytes or more to OpenSSL, keeping one context
 * per thread and direction, and smaller ones to libsodium. hmac builds HMAC by hand over BLAKE2s,
 * kdf chains it in HKDF form, and intermediate hash state is wiped after use.
 */
#include "wgengine/crypto.h"

#include "base/format.h"

#include <blake2.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <mutex>

namespace wgengine {

namespace {

void ensureSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no usable randomness: nothing safe to do
  });
}

// The first 4 bytes are zero and bytes 4..11 hold the counter little-endian, so counter 1 gives 00
// 00 00 00 01 00 00 00 00 00 00 00.
void nonce96(std::uint8_t out[12], std::uint64_t counter) {
  std::memset(out, 0, 4);
  putLE64(out + 4, counter);
}

// OpenSSL's ChaCha20-Poly1305 seals a tunnel-sized packet about twice as fast as
// libsodium's here, but its per-call setup costs more on small ones
// (bench/wgengine/aead.cpp): transport data from this size on goes through OpenSSL.
constexpr std::size_t kOpensslFromBytes = 1024;

// One context per thread and direction, with the cipher chosen once.
class EvpAead {
 public:
  // Only the cipher is fixed here, with a null key and nonce; evpSeal and evpOpen pass the key and
  // nonce on each call with a null cipher.
  explicit EvpAead(bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr || EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt) != 1) {
      std::abort();  // no cipher: nothing safe to do
    }
  }
  ~EvpAead() { EVP_CIPHER_CTX_free(ctx_); }
  EvpAead(const EvpAead&) = delete;
  EvpAead& operator=(const EvpAead&) = delete;
  EVP_CIPHER_CTX* get() { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// With the cipher set up once, these calls cannot fail short of a broken library; the
// receiver's tag check would refuse anything such a failure produced.
void evpSeal(std::uint8_t* out, Bytes key, const std::uint8_t nonce[12], Bytes plain, Bytes ad) {
  // thread_local gives each thread its own context, so no lock is needed. The context is built on
  // the thread's first call and freed when the thread exits.
  thread_local EvpAead aead(true);
  EVP_CIPHER_CTX* ctx = aead.get();
  int n = 0;
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce);
  // The associated data goes in through an update with a null output before any plaintext; an
  // empty one is skipped.
  if (!ad.empty()) EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size()));
  EVP_EncryptUpdate(ctx, out, &n, plain.data(), static_cast<int>(plain.size()));
  // Final completes the Poly1305 computation, and the tag can only be read after it. The tag is
  // placed right after the ciphertext, at out + plain.size().
  EVP_EncryptFinal_ex(ctx, out + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), out + plain.size());
}

// Decrypts, then checks the tag; on failure the output is wiped, as nothing in it may be
// trusted.
bool evpOpen(std::uint8_t* out, Bytes key, const std::uint8_t nonce[12], Bytes sealed, Bytes ad) {
  thread_local EvpAead aead(false);
  EVP_CIPHER_CTX* ctx = aead.get();
  // aeadOpen has already rejected inputs shorter than a tag, so this subtraction cannot wrap.
  std::size_t len = sealed.size() - kTagSize;
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + len, kTagSize);  // `out` may overwrite the sealed bytes
  int n = 0;
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_DecryptUpdate(ctx, out, &n, sealed.data(), static_cast<int>(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, out + n, &n) == 1;
  if (!ok) wipe(out, len);
  return ok;
}

}  // namespace

void wipe(void* p, std::size_t n) { sodium_memzero(p, n); }

bool equalConstantTime(const void* a, const void* b, std::size_t n) { return sodium_memcmp(a, b, n) == 0; }

bool isZeroConstantTime(const void* p, std::size_t n) {
  return sodium_is_zero(static_cast<const unsigned char*>(p), n) == 1;
}

void randomBytes(void* out, std::size_t n) {
  ensureSodium();
  randombytes_buf(out, n);
}

std::uint32_t randomUint32() {
  ensureSodium();
  return randombytes_random();
}

void clampPrivateKey(PrivateKey& k) {
  // Clears the low 3 bits and the top bit, and sets bit 254. For example, byte 0 0xFF becomes
  // 0xF8, and byte 31 0x00 becomes 0x40.
  k.b[0] &= 248;
  k.b[31] = static_cast<std::uint8_t>((k.b[31] & 127) | 64);
}

PrivateKey generatePrivateKey() {
  PrivateKey k;
  randomBytes(k.data(), k.size());
  clampPrivateKey(k);
  return k;
}

PublicKey publicKeyOf(const PrivateKey& k) {
  ensureSodium();
  PublicKey pub{};
  crypto_scalarmult_curve25519_base(pub.data(), k.data());
  return pub;
}

bool x25519(Secret<32>& out, const PrivateKey& priv, const PublicKey& pub) {
  ensureSodium();
  // libsodium returns -1 when the shared point is all zeros, which gives the false the header
  // promises.
  return crypto_scalarmult_curve25519(out.data(), priv.data(), pub.data()) == 0;
}

void hash(std::uint8_t out[kHashSize], std::initializer_list<Bytes> parts) {
  blake2s_state st;
  blake2s_init(&st, kHashSize);
  // Because the parts are streamed into one state, hash({a, b}) equals the hash of a followed by
  // b.
  for (Bytes p : parts) blake2s_update(&st, p.data(), p.size());
  blake2s_final(&st, out, kHashSize);
  wipe(&st, sizeof st);
}

void mac(std::uint8_t out[kMacSize], Bytes key, Bytes data) {
  blake2s_state st;
  blake2s_init_key(&st, kMacSize, key.data(), key.size());
  blake2s_update(&st, data.data(), data.size());
  blake2s_final(&st, out, kMacSize);
  wipe(&st, sizeof st);
}

void hmac(std::uint8_t out[kHashSize], Bytes key, std::initializer_list<Bytes> parts) {
  constexpr std::size_t kBlock = 64;
  std::uint8_t pad[kBlock];
  std::uint8_t inner[kHashSize];
  // Keys here are never longer than a block (32-byte chaining keys).
  std::memset(pad, 0, kBlock);
  // The key is zero-padded to the 64-byte block, then XORed with 0x36 to form the inner pad.
  std::memcpy(pad, key.data(), std::min(key.size(), kBlock));
  for (auto& c : pad) c ^= 0x36;
  blake2s_state st;
  blake2s_init(&st, kHashSize);
  blake2s_update(&st, pad, kBlock);
  for (Bytes p : parts) blake2s_update(&st, p.data(), p.size());
  blake2s_final(&st, inner, kHashSize);
  // XORing with 0x36 ^ 0x5c turns the inner pad into the outer pad without copying the key again.
  for (auto& c : pad) c ^= 0x36 ^ 0x5c;
  blake2s_init(&st, kHashSize);
  blake2s_update(&st, pad, kBlock);
  blake2s_update(&st, inner, kHashSize);
  blake2s_final(&st, out, kHashSize);
  wipe(pad, sizeof pad);
  wipe(inner, sizeof inner);
  wipe(&st, sizeof st);
}

void kdf(std::span<std::uint8_t* const> outs, Bytes key, Bytes input) {
  Secret<kHashSize> prk;
  Secret<kHashSize> t;
  // The pseudorandom key is prk = HMAC(key, input). Output i is then HMAC(prk, previous output ‖
  // i), and the previous output is empty on the first round because prevLen starts at 0. With two
  // outputs, τ1 = HMAC(prk, 0x01) and τ2 = HMAC(prk, τ1 ‖ 0x02).
  hmac(prk.data(), key, {input});
  std::uint8_t counter = 1;
  std::size_t prevLen = 0;
  for (std::uint8_t* out : outs) {
    // t is both an input part and the output here. This holds because hmac writes `out` only after
    // it has consumed every part.
    hmac(t.data(), prk, {Bytes(t.data(), prevLen), Bytes(&counter, 1)});
    std::memcpy(out, t.data(), kHashSize);
    prevLen = kHashSize;
    ++counter;
  }
}

void aeadSeal(std::uint8_t* out, Bytes key, std::uint64_t counter, Bytes plain, Bytes ad) {
  std::uint8_t nonce[12];
  nonce96(nonce, counter);
  // The threshold applies to plaintext length: 1024 bytes goes through OpenSSL, while 1023 bytes
  // goes through libsodium.
  if (plain.size() >= kOpensslFromBytes) {
    evpSeal(out, key, nonce, plain, ad);
    return;
  }
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                            nonce, key.data());
}

bool aeadOpen(std::uint8_t* out, Bytes key, std::uint64_t counter, Bytes sealed, Bytes ad) {
  // Input shorter than a tag cannot authenticate; this check also keeps the length subtraction
  // below from wrapping.
  if (sealed.size() < kTagSize) return false;
  std::uint8_t nonce[12];
  nonce96(nonce, counter);
  // The same plaintext length decides the library, so a 1040-byte sealed input (1024 bytes of
  // plaintext) goes to OpenSSL.
  if (sealed.size() - kTagSize >= kOpensslFromBytes) return evpOpen(out, key, nonce, sealed, ad);
  unsigned long long len = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                   ad.size(), nonce, key.data()) == 0;
}

void xaeadSeal(std::uint8_t* out, Bytes key, const std::uint8_t nonce[kXNonceSize], Bytes plain, Bytes ad) {
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                             nonce, key.data());
}

bool xaeadOpen(std::uint8_t* out, Bytes key, const std::uint8_t nonce[kXNonceSize], Bytes sealed, Bytes ad) {
  if (sealed.size() < kTagSize) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                    ad.size(), nonce, key.data()) == 0;
}

std::string toHex(Bytes key) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(key.size() * 2);
  for (auto c : key) {
    // Each byte becomes its high nibble, then its low nibble, so 0xA7 becomes "a7".
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

std::string toBase64(Bytes key) {
  ensureSodium();
  std::string s(sodium_base64_ENCODED_LEN(key.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(s.data(), s.size(), key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  // The buffer size from sodium_base64_ENCODED_LEN includes the terminating NUL, and this resize
  // drops it. A 32-byte key yields 44 characters.
  s.resize(std::strlen(s.c_str()));
  return s;
}

base::Result<PublicKey> parseHexKey(std::string_view text) {
  PublicKey k{};
  if (text.size() != 64) return base::failf("invalid key length %d", text.size());
  for (std::size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (int j = 0; j < 2; ++j) {
      char c = text[2 * i + j];
      // Both lower- and upper-case hex digits are accepted; any other character gives -1 and the
      // parse fails.
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return base::failf("invalid hex key");
      v = v * 16 + d;
    }
    k[i] = static_cast<std::uint8_t>(v);
  }
  return k;
}

base::Result<PublicKey> parseBase64Key(std::string_view text) {
  ensureSodium();
  PublicKey k{};
  std::size_t len = 0;
  // A 32-byte key in padded original base64 is exactly 44 characters. The len check also rejects
  // text that decodes to fewer than 32 bytes.
  if (text.size() != 44 ||
      sodium_base642bin(k.data(), k.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != 32) {
    return base::failf("invalid base64 key");
  }
  return k;
}

}  // namespace wgengine
