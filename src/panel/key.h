// The records of the panel's JSON: one VPN key of the account, the user and the answer
// to a sign-in. Keys are addressed by their Name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace panel {

struct Key {
  std::int64_t ID = 0;
  std::string Name;
  std::string VPNName;
  std::string ServiceName;
  std::string ServiceType;
  std::string Date;
  bool Frozen = false;
  std::int64_t TrafficSpentBytes = 0;
  std::optional<double> TrafficLimitGB;
  bool TrafficInfinite = false;
  std::optional<std::int64_t> TrafficRemainingBytes;

  bool operator==(const Key&) const = default;
};

struct User {
  std::int64_t ID = 0;
  std::string Login;
  std::vector<Key> Keys;
};

struct LoginResult {
  std::string Token;
  panel::User User;
};

// Every field is written, the optional ones as null when absent.
base::Json toJson(const Key& k);
base::Json toJson(const std::vector<Key>& keys);
// Each key decodes in the panel's loose form (absent or null fields keep their zero value,
// unknown fields are ignored, a field of the wrong type is an error); a JSON null is an
// empty list.
base::Result<std::vector<Key>> keysFromJson(const base::Json& j);
base::Result<LoginResult> loginResultFromJson(const base::Json& j);

// A key reference names one key, in a URL path segment and in a file name alike: "." and
// ".." are refused, since a client resolves them as dot segments and would take the
// request, session token included, to another endpoint.
base::Result<void> checkKeyRef(std::string_view ref);

// The keys of a WireGuard-over-TURN service: their service type, trimmed and lower-cased,
// is "wireguard-turn" or "wg-turn".
std::vector<Key> filterWireGuardTurn(const std::vector<Key>& keys);

}  // namespace panel
