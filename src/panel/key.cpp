/*
 * Converts panel keys and sign-in answers between JSON and structs, with error texts of the form
 * "json: cannot unmarshal X into field F of type T". A Reader walks one object: absent or null
 * members leave defaults, and a member of the wrong type is recorded as the first error. Decoding
 * then goes on, so each caller checks the error once at the end. Lists and the nested user are
 * decoded by the same functions, stopping at the first failing item.
 */
#include "panel/key.h"
#include "panel/key_internal.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace panel {

namespace {

// Every other type, including the integer, unsigned and float kinds, is reported as "number".
const char* kindOf(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::object: return "object";
    case base::Json::value_t::array: return "array";
    case base::Json::value_t::string: return "string";
    case base::Json::value_t::boolean: return "bool";
    case base::Json::value_t::null: return "null";
    default: return "number";
  }
}

base::Error mismatch(const base::Json& v, std::string_view field, std::string_view want) {
  return base::errorf("json: cannot unmarshal %s into field %q of type %s", kindOf(v), field, want);
}

// Reads one member into `out`; absent or null leaves it as it is.
class Reader {
 public:
  explicit Reader(const base::Json& obj) : obj_(obj) {}

  const base::Json* member(const char* name) {
    auto it = obj_.find(name);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void str(const char* name, std::string& out) {
    if (auto* v = member(name)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(*v, name, "string");
    }
  }
  void boolean(const char* name, bool& out) {
    if (auto* v = member(name)) {
      if (v->is_boolean()) out = v->get<bool>();
      else fail(*v, name, "bool");
    }
  }
  template <class I>
  void integer(const char* name, I& out) {
    if (auto* v = member(name)) {
      // Only integers pass: a float such as 1.5 fails. An unsigned value above INT64_MAX, for
      // example 2^63, also fails instead of being read as a negative int64.
      if (v->is_number_integer() &&
          (!v->is_number_unsigned() || v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))) {
        out = v->get<std::int64_t>();
      } else {
        fail(*v, name, "int64");
      }
    }
  }
  void number(const char* name, std::optional<double>& out) {
    if (auto* v = member(name)) {
      // Any number, integer or float, is accepted and read as a double, so 5 becomes 5.0.
      if (v->is_number()) out = v->get<double>();
      else fail(*v, name, "float64");
    }
  }
  void fail(const base::Json& v, std::string_view field, std::string_view want) {
    // Only the first mismatch is kept, so the error names the earliest bad field in reading order.
    if (!error_) error_ = mismatch(v, field, want);
  }
  // The first mismatch, if any.
  const std::optional<base::Error>& error() const { return error_; }

 private:
  const base::Json& obj_;
  std::optional<base::Error> error_;
};

}  // namespace

base::Json toJson(const Key& k) {
  base::Json j;
  j["id"] = k.ID;
  j["name"] = k.Name;
  j["vpn_name"] = k.VPNName;
  j["service_name"] = k.ServiceName;
  j["service_type"] = k.ServiceType;
  j["date"] = k.Date;
  j["frozen"] = k.Frozen;
  j["traffic_spent_bytes"] = k.TrafficSpentBytes;
  // A missing limit or remaining byte count is written as an explicit null, which keyFromJson
  // reads back as absent.
  j["traffic_limit_gb"] = k.TrafficLimitGB ? base::goFloat(*k.TrafficLimitGB) : base::Json(nullptr);
  j["traffic_infinite"] = k.TrafficInfinite;
  j["traffic_remaining_bytes"] = k.TrafficRemainingBytes ? base::Json(*k.TrafficRemainingBytes) : base::Json(nullptr);
  return j;
}

base::Json toJson(const std::vector<Key>& keys) {
  base::Json list = base::Json::array();
  for (const auto& k : keys) list.push_back(toJson(k));
  return list;
}

base::Result<Key> keyFromJson(const base::Json& j) {
  Key k;
  // A null key decodes to a default Key, just as a null member leaves its field untouched.
  if (j.is_null()) return k;
  if (!j.is_object()) return base::failf("json: cannot unmarshal %s into a key", kindOf(j));
  Reader r(j);
  r.integer("id", k.ID);
  r.str("name", k.Name);
  r.str("vpn_name", k.VPNName);
  r.str("service_name", k.ServiceName);
  r.str("service_type", k.ServiceType);
  r.str("date", k.Date);
  r.boolean("frozen", k.Frozen);
  r.integer("traffic_spent_bytes", k.TrafficSpentBytes);
  r.number("traffic_limit_gb", k.TrafficLimitGB);
  r.boolean("traffic_infinite", k.TrafficInfinite);
  // The value is read into a temporary so that the optional is set only for an integer. A float or
  // a string records the error through integer() and leaves the optional empty.
  if (auto* v = r.member("traffic_remaining_bytes")) {
    std::int64_t remaining = 0;
    r.integer("traffic_remaining_bytes", remaining);
    if (v->is_number_integer()) k.TrafficRemainingBytes = remaining;
  }
  if (r.error()) return base::fail(*r.error());
  return k;
}

base::Result<std::vector<Key>> keysFromJson(const base::Json& j) {
  std::vector<Key> keys;
  // A null list decodes to an empty list, not an error.
  if (j.is_null()) return keys;
  if (!j.is_array()) return base::failf("json: cannot unmarshal %s into a list of keys", kindOf(j));
  for (const auto& item : j) {
    auto k = keyFromJson(item);
    if (!k) return base::fail(k.error());
    keys.push_back(std::move(*k));
  }
  return keys;
}

base::Result<LoginResult> loginResultFromJson(const base::Json& j) {
  LoginResult out;
  if (j.is_null()) return out;
  if (!j.is_object()) return base::failf("json: cannot unmarshal %s into a sign-in answer", kindOf(j));
  Reader r(j);
  r.str("token", out.Token);
  if (auto* user = r.member("user")) {
    // A user that is not an object fails at once, since its members cannot be read.
    if (!user->is_object()) return base::fail(mismatch(*user, "user", "object"));
    Reader u(*user);
    u.integer("id", out.User.ID);
    u.str("login", out.User.Login);
    // Errors inside user are returned first; a bad token is reported only if the user part decodes
    // cleanly.
    if (u.error()) return base::fail(*u.error());
    if (auto* keys = u.member("keys")) {
      auto list = keysFromJson(*keys);
      if (!list) return base::fail(list.error());
      out.User.Keys = std::move(*list);
    }
  }
  if (r.error()) return base::fail(*r.error());
  return out;
}

base::Result<void> checkKeyRef(std::string_view ref) {
  // Only the two dot segments are refused; any other text is left to the caller's path escaping.
  if (ref == "." || ref == "..") return base::failf("invalid key reference %q", ref);
  return {};
}

namespace {

// A key of a WireGuard-over-TURN service: its service type, trimmed and lower-cased, is
// "wireguard-turn" or "wg-turn".
bool isWireGuardTurn(const Key& k) {
  // Surrounding blanks and letter case are ignored, so " WG-Turn " matches.
  std::string type = base::toLowerASCII(base::trimSpace(k.ServiceType));
  return type == "wireguard-turn" || type == "wg-turn";
}

}  // namespace

std::vector<Key> filterWireGuardTurn(const std::vector<Key>& keys) {
  std::vector<Key> out;
  for (const auto& k : keys) {
    if (isWireGuardTurn(k)) out.push_back(k);
  }
  return out;
}

}  // namespace panel
