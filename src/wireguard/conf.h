// WireGuard config text: parsing into the UAPI text for our engine plus the interface
// data we apply ourselves, and the small text helpers around it. Pure functions of their
// arguments; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wireguard {

inline constexpr int kDefaultMTU = 1420;

struct ParsedConf {
  std::string UAPI;  // "key=value\n" lines for the engine; never empty on success
  std::vector<std::string> Addresses;
  std::vector<std::string> DNS;
  int MTU = kDefaultMTU;  // the last positive MTU line of [Interface]
  std::vector<std::string> AllowedIPs;  // every peer's entries, as written
  std::string Endpoint;                 // the last Endpoint line, as written
  int ListenPort = 0;
  bool TableOff = false;  // a "Table = off" line was seen
};

// Carried by a parse failure for a value the configuration format does not allow (a
// FwMark, PersistentKeepalive or ListenPort out of its range), so that the external mode
// refuses the config as the embedded one does instead of letting wg-quick read it as
// some other number.
struct ConfValueError {};

// Parses a config. FwMark ("off", decimal or "0x" hex) and PersistentKeepalive ("off" or
// decimal) reach the UAPI text as decimal numbers. Fails with "not a WireGuard config
// (missing [Interface])", "PrivateKey: %w" (and the same for PublicKey and
// PresharedKey), "[Peer] without PublicKey", "empty WireGuard config after parse", or
// a ConfValueError for a FwMark, PersistentKeepalive or ListenPort out of range. In the UAPI text the interface settings come
// first and each peer's settings follow its public_key line, whatever order the config
// lists them in; otherwise the lines keep the config's order.
base::Result<ParsedConf> ParseConf(std::string_view text);

// Which section a header line starts. `trimmedLine` begins with "[" and ends with "]";
// the brackets at both ends are dropped and the name compared in any case, so "[Peer]",
// "[peer]" and "[[Peer]]" are peers while "[ Peer ]" is some other section.
enum class Section { None, Interface, Peer, Other };
Section sectionOfHeader(std::string_view trimmedLine);

// An AllowedIPs list without the IPv6 full-tunnel entries (::/0 and its halves ::/1 and
// 8000::/1, however they are spelled), joined with ", "; empty when nothing is left.
std::string FilterIPv6FullTunnelAllowedIPs(std::string_view allowedIPs);

// A file base name for a key: ":", "/" and "\" become "_"; empty becomes "kelvoturn".
std::string sanitizeName(std::string_view name);

}  // namespace wireguard
