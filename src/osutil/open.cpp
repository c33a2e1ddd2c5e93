#include "osutil/open.h"

#include "base/files.h"
#include "base/runner.h"
#include "base/strings.h"

namespace osutil {

base::Result<void> OpenURL(std::string_view url, Platform platform) {
  std::string address = base::trimSpace(url);
  if (address.empty()) return base::fail(base::Error("empty url"));
  if (!base::hasPrefix(address, "http://") && !base::hasPrefix(address, "https://") &&
      !base::hasPrefix(address, "mailto:")) {
    return base::fail(base::Error("refusing to open non-http(s) url"));
  }
  const char* opener = platform == Platform::Darwin ? "open" : "xdg-open";
  auto r = base::runner().run({.program = opener, .args = {address}});
  if (!r.ok()) return base::failf("open url: %w — %s", *r.error, base::trimSpace(r.output));
  return {};
}

base::Result<void> RevealPath(std::string_view path, Platform platform) {
  if (path.empty()) return base::fail(base::Error("empty path"));
  if (platform == Platform::Darwin) {
    auto r = base::runner().run({.program = "open", .args = {"-R", std::string(path)}});
    if (!r.ok()) return base::failf("open -R: %w — %s", *r.error, r.output);
    return {};
  }
  auto r = base::runner().run({.program = "xdg-open", .args = {base::dirName(path)}});
  if (!r.ok()) return base::failf("xdg-open: %w — %s", *r.error, r.output);
  return {};
}

}  // namespace osutil
