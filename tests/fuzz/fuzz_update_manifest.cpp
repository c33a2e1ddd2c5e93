// The update manifest and the download address come from the operator's server: any
// bytes must decode or fail without crashing, every digest kept is one a download can be
// checked against, no address may yield a file name that leaves the updates folder, and
// no signature header verifies a body it was not made for. The input's first line is
// also used as the version and as the signature, its second as the public key.
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "base/strings.h"
#include "update/check.h"
#include "update/check_internal.h"
#include "update/download.h"
#include "update/download_internal.h"
#include "update/semver.h"

namespace {

void broken(const char* why) {
  std::fprintf(stderr, "update parsing broke a promise: %s\n", why);
  std::abort();
}

bool trimmed(const std::string& s) { return s == base::trimSpace(s); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view firstLine = input.substr(0, input.find('\n'));

  if (auto m = update::decodeManifest(input)) {
    if (!trimmed(m->version)) broken("version not trimmed");
    for (const auto& [key, url] : m->urls) {
      if (!trimmed(key) || !trimmed(url)) broken("urls not trimmed");
    }
    for (const auto& [key, hex] : m->sha256) {
      if (!trimmed(key)) broken("sha256 keys not trimmed");
      if (!base::isSha256Hex(hex) || hex != base::toLowerASCII(hex)) broken("a digest that is not 64 lower-case hex digits");
    }
  }

  // A key whose secret was thrown away when it was made, so no input may verify with it.
  // The input's own lines as signature and key must fail or verify without crashing.
  constexpr std::string_view kForeignKey = "ZiSlnAk260yo7ilynBZBYIPZcyEZ/ucMXvByQ6hyxHY=";
  if (update::verifyManifestSignature(input, firstLine, kForeignKey)) broken("a signature verified with a foreign key");
  std::string_view rest = input.substr(std::min(input.size(), firstLine.size() + 1));
  base::ignore(update::verifyManifestSignature(input, firstLine, rest.substr(0, rest.find('\n'))),
               "only a crash counts here");

  std::string name = update::downloadFileName(input, firstLine);
  if (name.empty() || name.size() > 200 + 1 + 32) broken("name length");
  if (name[0] == '.' || name.find_first_of("/\\") != std::string::npos) broken("name leaves the folder");
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) broken("control character in the name");
  }

  int ab = update::CompareSemver(firstLine, input), ba = update::CompareSemver(input, firstLine);
  if (ab != -ba || update::CompareSemver(input, input) != 0) broken("comparison is not antisymmetric");
  return 0;
}
