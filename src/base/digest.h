// Content digests for checking downloaded files against a digest the build trusts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);
// SHA-256 of a file's content, read in chunks; the open or read error otherwise.
Result<std::string> sha256FileHex(const std::string& path);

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
