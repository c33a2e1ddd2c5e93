/*
 * Turns the body of a set request into a UapiSet without touching any device state. Lines are
 * key=value and are read until an empty line or the end, and the first bad line aborts the whole
 * parse with an error that carries an errno. Keys before the first public_key fill in interface
 * fields. Each public_key starts a new peer change, which the keys after it fill in. uapiErrno
 * reads that errno back and falls back to EINVAL.
 */
#include "wgengine/uapi.h"

#include <cerrno>

#include "base/format.h"
#include "base/parse_int.h"
#include "base/strings.h"

namespace wgengine {

namespace {

// Attaches an EINVAL UapiError record to the formatted message; uapiErrno extracts it later.
base::Error invalid(base::FormatString<std::string_view> format, std::string_view value) {
  return base::Error::withRecord(UapiError{EINVAL}, base::sprintf(format, value));
}

template <std::unsigned_integral T>
std::optional<T> parseUnsigned(std::string_view v) {
  // Values longer than ten characters are refused before parsing; ten digits are enough for every
  // uint32 value (4294967295).
  if (v.size() > 10) return std::nullopt;
  return base::parseInt<T>(v);
}

// Only the exact string "true" counts. The flag keys refuse any other value instead of reading it
// as false.
bool isTrue(std::string_view v) { return v == "true"; }

}  // namespace

int uapiErrno(const base::Error& e) {
  if (const UapiError* u = e.find<UapiError>()) return u->code;
  return EINVAL;
}

base::Result<UapiSet> parseUapiSet(std::string_view body) {
  UapiSet set;
  UapiPeerChange* peer = nullptr;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t nl = body.find('\n', pos);
    // A last line without a trailing newline still counts as a line.
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    // An empty line ends the request, and anything after it is ignored.
    if (line.empty()) break;
    std::size_t eq = line.find('=');
    // The line itself is not repeated: it may be a key pasted on its own.
    if (eq == std::string_view::npos) return base::fail(invalid("invalid line without \"=\"%s", ""));
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);

    if (key == "public_key") {
      auto k = parseHexKey(value);
      if (!k) return base::fail(invalid("invalid public key %q", value));
      set.peers.push_back(UapiPeerChange{});
      // peer points into set.peers. A later push_back may reallocate the vector, but peer is reset
      // to the new back element right away, so it never points at freed storage.
      peer = &set.peers.back();
      peer->publicKey = *k;
      continue;
    }
    if (peer == nullptr) {
      if (key == "private_key") {
        auto k = parseHexKey(value);
        if (!k) return base::fail(invalid("invalid private key%s", ""));
        PrivateKey pk;
        std::copy(k->begin(), k->end(), pk.b.begin());
        // Once the key bytes have been copied into the private key, the parsed temporary is wiped.
        wipe(k->data(), k->size());
        set.privateKey = pk;
      } else if (key == "listen_port") {
        auto p = parseUnsigned<std::uint16_t>(value);
        if (!p) return base::fail(invalid("invalid listen port %q", value));
        set.listenPort = *p;
      } else if (key == "fwmark") {
        // An empty fwmark value means 0.
        auto m = value.empty() ? std::optional<std::uint32_t>(0) : parseUnsigned<std::uint32_t>(value);
        if (!m) return base::fail(invalid("invalid fwmark %q", value));
        set.fwmark = *m;
      } else if (key == "replace_peers") {
        if (!isTrue(value)) return base::fail(invalid("invalid replace_peers value %q", value));
        set.replacePeers = true;
      } else {
        return base::fail(invalid("invalid interface key %q", key));
      }
      continue;
    }
    if (key == "remove") {
      if (!isTrue(value)) return base::fail(invalid("invalid remove value %q", value));
      peer->remove = true;
    } else if (key == "update_only") {
      if (!isTrue(value)) return base::fail(invalid("invalid update_only value %q", value));
      peer->updateOnly = true;
    } else if (key == "preshared_key") {
      auto k = parseHexKey(value);
      if (!k) return base::fail(invalid("invalid preshared key%s", ""));
      Secret<32> psk;
      std::copy(k->begin(), k->end(), psk.b.begin());
      wipe(k->data(), k->size());
      peer->presharedKey = psk;
    } else if (key == "endpoint") {
      auto e = parseEndpoint(value);
      if (!e) return base::fail(invalid("invalid endpoint %q", value));
      peer->endpoint = *e;
    } else if (key == "persistent_keepalive_interval") {
      auto s = parseUnsigned<std::uint16_t>(value);
      if (!s) return base::fail(invalid("invalid persistent keepalive interval %q", value));
      peer->persistentKeepalive = *s;
    } else if (key == "replace_allowed_ips") {
      if (!isTrue(value)) return base::fail(invalid("invalid replace_allowed_ips value %q", value));
      peer->replaceAllowedIps = true;
    } else if (key == "allowed_ip") {
      auto p = parsePrefix(value);
      if (!p) return base::fail(invalid("invalid allowed ip %q", value));
      peer->allowedIps.push_back(*p);
    } else if (key == "protocol_version") {
      // Only "1" is accepted. Any other version fails with EPROTONOSUPPORT instead of EINVAL.
      if (value != "1") {
        return base::fail(base::Error::withRecord(UapiError{EPROTONOSUPPORT},
                                                  base::sprintf("unsupported protocol version %q", value)));
      }
    } else {
      return base::fail(invalid("invalid peer key %q", key));
    }
  }
  return set;
}

}  // namespace wgengine
