/*
 * Turns WireGuard config text into the engine's UAPI lines plus the interface settings applied
 * elsewhere. ParseConf reads line by line and tracks the current section through sectionOfHeader.
 * Keys are converted with b64ToHex and numbers with parseDecimal and parseOffOrNumber. Interface
 * lines collect in one buffer and each [Peer] in its own PeerLines; after the loop they are joined
 * with the interface first and each peer's public_key ahead of its other lines. splitCSV,
 * FilterIPv6FullTunnelAllowedIPs and sanitizeName are standalone text helpers with no shared
 * state.
 */
#include "wireguard/conf.h"
#include "wireguard/conf_internal.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>

#include "base/base64.h"
#include "base/format.h"
#include "base/parse_int.h"
#include "base/strings.h"
#include "wireguard/address.h"

namespace wireguard {

namespace {

// A decimal integer with an optional sign, nothing else; nullopt when it is not one or
// does not fit an int.
std::optional<int> parseDecimal(std::string_view s) {
  // A lone sign or an empty string fails. n is a long long so the INT_MAX check comes before any
  // overflow, which also makes -2147483648 fail, since 2147483648 exceeds INT_MAX.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > INT_MAX) return std::nullopt;
  }
  return static_cast<int>(negative ? -n : n);
}

// FwMark and PersistentKeepalive as the configuration format allows them ("off", a
// decimal number, and for FwMark a "0x" hexadecimal one), as the decimal our engine
// reads; nullopt when the value is none of these or above `max`.
std::optional<std::uint64_t> parseOffOrNumber(std::string_view value, bool hexAllowed, std::uint64_t max) {
  // 'off' in any case becomes 0, the UAPI value for off.
  if (base::equalFoldASCII(value, "off")) return 0;
  int radix = 10;
  // Only a lower-case '0x' followed by at least one more character switches to hex. A bare '0x'
  // stays decimal and fails, and so does '0X1'.
  if (hexAllowed && value.size() > 2 && value.substr(0, 2) == "0x") {
    value.remove_prefix(2);
    radix = 16;
  }
  // No sign, blank or second prefix: parseInt takes digits only.
  auto n = base::parseInt<std::uint64_t>(value, radix);
  // max bounds the result: callers pass UINT32_MAX for FwMark and 65535 for PersistentKeepalive.
  if (!n || *n > max) return std::nullopt;
  return n;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The UAPI lines of one [Peer] section.
struct PeerLines {
  std::string publicKey;  // its "public_key=" line
  std::string rest;       // everything else, in config order
};

}  // namespace

Section sectionOfHeader(std::string_view line) {
  std::size_t b = 0, e = line.size();
  while (b < e && (line[b] == '[' || line[b] == ']')) ++b;
  while (e > b && (line[e - 1] == '[' || line[e - 1] == ']')) --e;
  std::string name = base::toLowerASCII(line.substr(b, e - b));
  if (name == "interface") return Section::Interface;
  if (name == "peer") return Section::Peer;
  return Section::Other;
}

base::Result<std::string> b64ToHex(std::string_view key) {
  std::string value = base::trimSpace(key);
  // Sixty-four hex digits pass through lower-cased without decoding. Anything else must be base64
  // of exactly 32 bytes, so a 16-byte key fails with 'got 16'.
  if (value.size() == 64 && std::all_of(value.begin(), value.end(), isHex)) return base::toLowerASCII(value);
  auto bytes = base::base64Decode(value);
  if (!bytes) return base::fail(bytes.error());
  if (bytes->size() != 32) return base::failf("key must be 32 bytes, got %d", bytes->size());
  return base::hexEncode(*bytes);
}

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  // Pieces left empty by ',,' or a trailing comma are dropped after trimming, so ' a, ,b,' yields
  // a and b.
  for (const std::string& piece : base::split(text, ",")) {
    std::string entry = base::trimSpace(piece);
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

std::string FilterIPv6FullTunnelAllowedIPs(std::string_view allowedIPs) {
  std::vector<std::string> kept;
  for (std::string& entry : splitCSV(allowedIPs)) {
    // Exact spellings are dropped without parsing.
    if (entry == "::/0" || entry == "::/1" || entry == "8000::/1") continue;
    // Other spellings of the same blocks ("0::/0", "::1/0", "8000::5/1") route the same way.
    if (auto cidr = parseCIDR(entry); cidr && !cidr->ip.v4) {
      // String() masks host bits, so '8000::5/1' compares as '8000::/1'. IPv4 entries and
      // unparsable text are kept as written.
      std::string network = cidr->String();
      if (network == "::/0" || network == "::/1" || network == "8000::/1") continue;
    }
    kept.push_back(std::move(entry));
  }
  return base::join(kept, ", ");
}

std::string sanitizeName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == ':' || c == '/' || c == '\\') c = '_';
  }
  // An empty name falls back to a fixed default rather than giving the file name '.conf'.
  return out.empty() ? "kelvoturn" : out;
}

base::Result<ParsedConf> ParseConf(std::string_view text) {
  // This check needs the exact-case '[Interface]' somewhere in the text, while later headers match
  // in any case.
  if (text.find("[Interface]") == std::string_view::npos) {
    return base::fail(base::Error("not a WireGuard config (missing [Interface])"));
  }
  ParsedConf conf;
  std::string interfaceLines;
  std::vector<PeerLines> peers;
  // None until the first header, so key lines before any header are ignored.
  Section section = Section::None;

  // Puts the key's name in front of the conversion error, as in 'PrivateKey: ' followed by the
  // decoder's message.
  auto convertKey = [](const char* name, const std::string& value) -> base::Result<std::string> {
    auto hex = b64ToHex(value);
    if (!hex) return base::failf("%s: %w", name, hex.error());
    return hex;
  };

  for (const std::string& raw : base::split(text, "\n")) {
    std::string line = base::trimSpace(raw);
    // '#' and ';' comment only whole lines; a comment after a value stays part of that value.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // Each [Peer] header adds a PeerLines, so peers.back() always exists while the section is
    // Peer.
    if (line.front() == '[' && line.back() == ']') {
      section = sectionOfHeader(line);
      if (section == Section::Peer) peers.emplace_back();
      continue;
    }
    auto eq = line.find('=');
    // Lines without '=' are skipped. The split is at the first '=', so base64 padding stays in the
    // value, and keys compare lower-cased.
    if (eq == std::string::npos) continue;
    std::string key = base::toLowerASCII(base::trimSpace(std::string_view(line).substr(0, eq)));
    std::string value = base::trimSpace(std::string_view(line).substr(eq + 1));

    if (section == Section::Interface) {
      if (key == "privatekey") {
        auto hex = convertKey("PrivateKey", value);
        if (!hex) return base::fail(hex.error());
        interfaceLines += "private_key=" + *hex + "\n";
      } else if (key == "listenport") {
        // A number outside the port range would be refused by the engine, or by wg in
        // the external mode; say so here rather than there.
        std::string_view digits = value;
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
        // decimal is true only for all-digit text with an optional sign, and only such text gets
        // the range error. '70000' and '-1' fail, while 'abc' becomes port 0 and writes no line.
        bool decimal = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
        auto port = parseDecimal(value);
        if (decimal && (!port || *port < 0 || *port > 65535)) {
          return base::fail(base::Error::withRecord(
              ConfValueError{}, base::sprintf("ListenPort: %q is out of range (0 to 65535)", value)));
        }
        conf.ListenPort = port.value_or(0);
        // Port 0 writes no listen_port line.
        if (conf.ListenPort >= 1) interfaceLines += base::sprintf("listen_port=%d\n", conf.ListenPort);
      } else if (key == "fwmark") {
        auto mark = parseOffOrNumber(value, true, UINT32_MAX);
        if (!mark) {
          return base::fail(base::Error::withRecord(
              ConfValueError{},
              base::sprintf("FwMark: %q is not off or a decimal or 0x-hexadecimal number up to 4294967295", value)));
        }
        // The mark reaches UAPI in decimal: FwMark 0x10 becomes fwmark=16.
        interfaceLines += base::sprintf("fwmark=%d\n", *mark);
      } else if (key == "address") {
        // Address and DNS lines append, so repeated lines add up in config order.
        for (auto& a : splitCSV(value)) conf.Addresses.push_back(std::move(a));
      } else if (key == "dns") {
        for (auto& d : splitCSV(value)) conf.DNS.push_back(std::move(d));
      } else if (key == "mtu") {
        // A non-positive or malformed MTU is ignored, which leaves the default or an earlier
        // value.
        if (auto mtu = parseDecimal(value); mtu && *mtu > 0) conf.MTU = *mtu;
      } else if (key == "table") {
        // Only 'off' sets TableOff; other Table values are ignored and never reset it.
        if (base::equalFoldASCII(value, "off")) conf.TableOff = true;
      }
    } else if (section == Section::Peer) {
      PeerLines& peer = peers.back();
      if (key == "publickey") {
        auto hex = convertKey("PublicKey", value);
        if (!hex) return base::fail(hex.error());
        // A second PublicKey in one section starts another peer, as the engine reads it.
        (peer.publicKey.empty() ? peer.publicKey : peer.rest) += "public_key=" + *hex + "\n";
      } else if (key == "presharedkey") {
        auto hex = convertKey("PresharedKey", value);
        if (!hex) return base::fail(hex.error());
        peer.rest += "preshared_key=" + *hex + "\n";
      } else if (key == "endpoint") {
        // conf.Endpoint keeps the last Endpoint line of any peer.
        conf.Endpoint = value;
        peer.rest += "endpoint=" + value + "\n";
      } else if (key == "persistentkeepalive") {
        auto seconds = parseOffOrNumber(value, false, 65535);
        if (!seconds) {
          return base::fail(base::Error::withRecord(
              ConfValueError{},
              base::sprintf("PersistentKeepalive: %q is not off or a number of seconds up to 65535", value)));
        }
        peer.rest += base::sprintf("persistent_keepalive_interval=%d\n", *seconds);
      } else if (key == "allowedips") {
        peer.rest += "replace_allowed_ips=true\n";
        for (auto& ip : splitCSV(value)) {
          peer.rest += "allowed_ip=" + ip + "\n";
          // conf.AllowedIPs gathers the entries of every peer and line in config order.
          conf.AllowedIPs.push_back(std::move(ip));
        }
      }
    }
  }

  // Peer settings belong to the public_key line before them; without one they would
  // silently land on the previous peer.
  std::string uapi = std::move(interfaceLines);
  for (const PeerLines& peer : peers) {
    // A [Peer] header with nothing under it adds nothing and passes; one with settings but no key
    // fails.
    if (peer.publicKey.empty() && !peer.rest.empty()) {
      return base::fail(base::Error("[Peer] without PublicKey"));
    }
    uapi += peer.publicKey + peer.rest;
  }
  // Fails when neither the interface nor any peer produced a line, for example an [Interface] with
  // only Address and DNS.
  if (uapi.empty()) return base::fail(base::Error("empty WireGuard config after parse"));
  conf.UAPI = std::move(uapi);
  return conf;
}

}  // namespace wireguard
