// What Connect relies on from the relay rewrite, as one check shared by the property test
// and the fuzz target: the rewritten config talks to 127.0.0.1:9000 with MTU 1200, has no
// IPv6 default route and no hook that wg-quick would run, keeps every other line, and a
// second rewrite changes nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "wireguard/address.h"
#include "wireguard/conf.h"
#include "wireguard/relay.h"

namespace relay_promises {

// A line wg-quick would run as root: its key, as wg-quick reads keys (text before "#" and
// the first "=", trimmed, any case, NUL bytes dropped), names a hook.
inline bool isHook(std::string line) {
  std::erase(line, '\0');
  line = line.substr(0, line.find('#'));
  auto eq = line.find('=');
  if (eq == std::string::npos) return false;
  std::string key = base::toLowerASCII(base::trimSpace(line.substr(0, eq)));
  return key == "preup" || key == "postup" || key == "predown" || key == "postdown";
}

// Lines the rewrite may replace, insert or drop.
inline bool rewritable(const std::string& line) {
  std::string lower = base::toLowerASCII(base::trimSpace(line));
  return base::hasPrefix(lower, "mtu") || base::hasPrefix(lower, "endpoint") || base::hasPrefix(lower, "allowedips") ||
         isHook(line);
}

inline std::string withoutHookLines(std::string_view text) {
  std::vector<std::string> kept;
  for (auto& line : base::split(text, "\n")) {
    if (!isHook(line)) kept.push_back(std::move(line));
  }
  return base::join(kept, "\n");
}

inline std::vector<std::string> untouchedLines(std::string_view text) {
  std::vector<std::string> out;
  for (auto& line : base::split(text, "\n")) {
    if (!rewritable(line)) out.push_back(std::move(line));
  }
  return out;
}

inline bool isIPv6FullTunnel(const std::string& entry) {
  auto cidr = wireguard::parseCIDR(entry);
  if (!cidr || cidr->ip.v4) return false;
  std::string n = cidr->String();
  return n == "::/0" || n == "::/1" || n == "8000::/1";
}

// Empty when every promise holds for `input`, else the first one broken.
inline std::string violation(std::string_view input) {
  std::string once = wireguard::normalizeWGConf(input);
  if (wireguard::normalizeWGConf(once) != once) return "a second rewrite changed the text";
  for (const auto& line : base::split(once, "\n")) {
    if (isHook(line)) return "a hook survives: " + line;
  }
  if (input.find("[Interface]") == std::string_view::npos) {
    return once == withoutHookLines(input) ? "" : "a text without [Interface] was changed beyond its hooks";
  }
  // An empty result reads as one empty line, and is also what no lines at all join to.
  auto kept = untouchedLines(input);
  bool emptiedAlike = once.empty() && (kept.empty() || kept == std::vector<std::string>{""});
  if (!emptiedAlike && kept != untouchedLines(once)) return "a line other than MTU, Endpoint or AllowedIPs changed";

  bool hasInterface = false, hasPeer = false;
  for (const auto& line : base::split(once, "\n")) {
    std::string t = base::trimSpace(line);
    if (t.empty() || t.front() != '[' || t.back() != ']') continue;
    auto section = wireguard::sectionOfHeader(t);
    hasInterface |= section == wireguard::Section::Interface;
    hasPeer |= section == wireguard::Section::Peer;
  }
  auto parsed = wireguard::ParseConf(once);
  if (!parsed) return "";  // nothing reaches the engine
  if (hasInterface && parsed->MTU != 1200) return "MTU is not 1200";
  if (hasPeer && parsed->Endpoint != "127.0.0.1:9000") return "Endpoint is not 127.0.0.1:9000";
  for (const auto& line : base::split(parsed->UAPI, "\n")) {
    if (base::hasPrefix(line, "endpoint=") && line != "endpoint=127.0.0.1:9000") return "a peer keeps " + line;
    if (base::hasPrefix(line, "allowed_ip=") && isIPv6FullTunnel(line.substr(11))) return "UAPI keeps " + line;
  }
  for (const auto& entry : parsed->AllowedIPs) {
    if (isIPv6FullTunnel(entry)) return "AllowedIPs keeps " + entry;
  }
  return "";
}

}  // namespace relay_promises
