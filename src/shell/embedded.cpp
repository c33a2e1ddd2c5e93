// The front-end files compiled into the program (the generated embedded_assets.cpp). Kept
// apart from assets.cpp, which the window module shares and which must not pull them in.
#include "shell/bridge.h"
#include "shell/embedded.h"
#include "shell/shell.h"

namespace shell {

const std::vector<Asset>& embeddedAssets() {
  static const std::vector<Asset> assets = [] {
    std::vector<Asset> out;
    for (const auto& f : embedded::files()) {
      out.push_back(Asset{f.path, contentTypeFor(f.path), std::string_view(f.data, f.size)});
    }
    return out;
  }();
  return assets;
}

}  // namespace shell
