#include "base/digest.h"

#include <sodium.h>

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

Result<std::string> sha256FileHex(const std::string& path) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  auto r = readFileChunks(path, [&](std::string_view c) {
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(c.data()), c.size());
  });
  if (!r) return fail(r.error());
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, out);
  return hexOf(out);
}

}  // namespace base
