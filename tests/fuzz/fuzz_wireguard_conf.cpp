// Config text from the panel is outside input: ParseConf, the relay rewrite and the small
// parsers must take any bytes without crashing, and the rewrite must keep its promises.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "wireguard/address.h"
#include "wireguard/conf.h"
#include "wireguard/conf_internal.h"
#include "wireguard/relay_promises.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)wireguard::ParseConf(text);
  if (std::string why = relay_promises::violation(text); !why.empty()) {
    std::fprintf(stderr, "relay rewrite broke a promise: %s\n", why.c_str());
    std::abort();
  }
  if (size <= 4096) {
    for (const std::string& entry : wireguard::splitCSV(text)) {
      (void)wireguard::NormalizeAddress(entry);
      (void)wireguard::parseRouteCIDR(entry);
      (void)wireguard::IsLoopbackEndpoint(entry);
      (void)wireguard::b64ToHex(entry);
    }
    (void)wireguard::FilterIPv6FullTunnelAllowedIPs(text);
    (void)wireguard::sanitizeName(text);
  }
  return 0;
}
