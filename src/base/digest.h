// Content digests and signatures for checking downloaded files and documents against
// what the build trusts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);
// SHA-256 of a file's content, read in chunks; the open or read error otherwise.
Result<std::string> sha256FileHex(const std::string& path);
// Exactly 64 hex digits, in either case: the form a SHA-256 is written in.
bool isSha256Hex(std::string_view text);

// Whether `signature` (64 bytes) is the Ed25519 signature of `message` by the holder of
// `publicKey` (32 bytes). Keys and signatures of another length never verify.
bool ed25519Verify(std::string_view message, std::string_view signature, std::string_view publicKey);

// SHA-256 of bytes that arrive in pieces (a download hashed while it is written).
class Sha256Stream {
 public:
  Sha256Stream();
  void update(std::string_view chunk);
  std::string hex();  // the digest of everything so far, as 64 lower-case hex digits

 private:
  alignas(16) unsigned char state_[128];
};

}  // namespace base
