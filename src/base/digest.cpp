/*
 * Hashes with SHA-256 through libsodium and returns lowercase-or-mixed hex from hexEncode. It
 * works on strings, on streamed chunks and on whole files, and checks detached Ed25519 signatures.
 * Sha256Stream keeps the library state in its own raw buffer, and sha256FileHex feeds it each
 * chunk of the file.
 */
#include "base/digest.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/files.h"
#include "base/strings.h"

namespace base {

namespace {
std::string hexOf(const unsigned char (&out)[crypto_hash_sha256_BYTES]) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}
}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return hexOf(out);
}

// Only checks for 64 hex digits, of either case. It does not check that the digest belongs to any
// data.
bool isSha256Hex(std::string_view text) {
  return text.size() == 2 * crypto_hash_sha256_BYTES &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool ed25519Verify(std::string_view message, std::string_view signature, std::string_view publicKey) {
  // Signature and key lengths are checked first, so a wrong-sized input returns false without
  // reaching the library. A failed library initialisation also returns false.
  if (signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES) return false;
  if (sodium_init() < 0) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(publicKey.data())) == 0;
}

// The stream's state lives in a 128-byte member buffer, and this check keeps the library's state
// inside it.
static_assert(sizeof(crypto_hash_sha256_state) <= 128);

Sha256Stream::Sha256Stream() { crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_)); }

void Sha256Stream::update(std::string_view chunk) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_),
                            reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
}

// Finalising a copy leaves the stream able to take more updates and give a later digest.
std::string Sha256Stream::hex() {
  crypto_hash_sha256_state copy;
  std::memcpy(&copy, state_, sizeof copy);
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&copy, out);
  return hexOf(out);
}

// The file is hashed chunk by chunk as it is read. A read failure returns that error instead of a
// digest.
Result<std::string> sha256FileHex(const std::string& path) {
  Sha256Stream hash;
  auto r = readFileChunks(path, [&](std::string_view c) { hash.update(c); });
  if (!r) return fail(r.error());
  return hash.hex();
}

}  // namespace base
