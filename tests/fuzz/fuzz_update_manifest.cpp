// The update manifest and the download address come from the operator's server: any
// bytes must decode or fail without crashing, and no address may yield a file name that
// leaves the updates folder. The input's first line is also used as the version.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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
  }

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
