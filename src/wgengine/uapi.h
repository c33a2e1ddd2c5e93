// The cross-platform configuration text ("set=1"/"get=1", key=value lines, "errno=N").
// Parsing is separate from applying so that a bad request changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wgengine/allowedips.h"
#include "wgengine/crypto.h"
#include "wgengine/endpoint.h"

namespace wgengine {

// Record on configuration errors: the errno value the reply carries.
struct UapiError {
  int code = 0;
};

struct UapiPeerChange {
  PublicKey publicKey{};
  bool remove = false;
  bool updateOnly = false;
  bool replaceAllowedIps = false;
  std::optional<Secret<32>> presharedKey;
  std::optional<Endpoint> endpoint;
  std::optional<std::uint16_t> persistentKeepalive;
  std::vector<IpPrefix> allowedIps;
};

struct UapiSet {
  std::optional<PrivateKey> privateKey;  // all zeros: remove the key
  std::optional<std::uint16_t> listenPort;
  std::optional<std::uint32_t> fwmark;
  bool replacePeers = false;
  std::vector<UapiPeerChange> peers;
};

// Parses the lines of a set request after "set=1" (an empty line or the end stops it).
base::Result<UapiSet> parseUapiSet(std::string_view body);

// errno of an error from parsing or applying (EINVAL when it carries none).
int uapiErrno(const base::Error& e);

}  // namespace wgengine
