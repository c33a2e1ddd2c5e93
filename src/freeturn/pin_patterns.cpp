// Which addresses the client's output lines name, and which of them may be pinned.
#include "freeturn/pins.h"
#include "freeturn/pins_internal.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>

#include "base/parse_int.h"
#include "base/strings.h"

namespace freeturn {

namespace {

// The patterns of the client's and the routes script's output lines; group 1 is the address.
const RE2& addHostRe() {
  static const RE2 re(R"((?i)\badd\s+host\s+((?:\d{1,3}\.){3}\d{1,3})\b)");
  return re;
}
const RE2& turnServerRe() {
  static const RE2 re(R"(TURN server IP:\s*((?:\d{1,3}\.){3}\d{1,3}))");
  return re;
}
const RE2& relayedAddressRe() {
  static const RE2 re(R"(relayed-address=((?:\d{1,3}\.){3}\d{1,3}):\d+)");
  return re;
}
const RE2& turnURIRe() {
  static const RE2 re(R"((?i)turn:((?:\d{1,3}\.){3}\d{1,3}):\d+)");
  return re;
}
const RE2& prefixLineRe() {
  static const RE2 re(R"(^((?:\d{1,3}\.){3}\d{1,3}/\d{1,2})$)");
  return re;
}
const RE2& addressLineRe() {
  static const RE2 re(R"(^((?:\d{1,3}\.){3}\d{1,3})$)");
  return re;
}
const RE2& dnsArrowRe() {
  static const RE2 re(R"(->((?:\d{1,3}\.){3}\d{1,3}):53\b)");
  return re;
}
const RE2& dnsOnRe() {
  static const RE2 re(R"(\bon\s+((?:\d{1,3}\.){3}\d{1,3}):53\b)");
  return re;
}
const RE2& dnsServersRe() {
  static const RE2 re(R"((?i)(?:dns-servers?|using dns)[=:\s]+((?:\d{1,3}\.){3}\d{1,3}))");
  return re;
}

// Group 1 of the first match, or "".
std::string firstGroup(const RE2& re, std::string_view text) {
  std::string group;
  if (RE2::PartialMatch(text, re, &group)) return group;
  return "";
}

// Group 1 of every match, left to right. Matching from an offset keeps the text before it
// as context, so "\b" sees the real previous character.
std::vector<std::string> allGroups(const RE2& re, std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece groups[2];
  while (pos <= text.size() && re.Match(whole, pos, whole.size(), RE2::UNANCHORED, groups, 2)) {
    out.emplace_back(groups[1].data(), groups[1].size());
    std::size_t end = static_cast<std::size_t>(groups[0].data() - whole.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

// The line as the patterns see it: one trailing "\r" dropped, white space trimmed.
std::string cleanLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return base::trimSpace(line);
}

// A dotted IPv4 literal (four decimal parts, none above 255, no leading zeros).
std::optional<std::uint32_t> parseIPv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::string s(text);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string ipv4String(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) +
         "." + std::to_string(v & 0xFF);
}

bool isLoopback(std::uint32_t v) { return (v >> 24) == 127; }

// The address in dotted form when it may be pinned: IPv4, neither loopback nor 0.0.0.0.
std::string pinnableIPv4(std::string_view text) {
  auto v = parseIPv4(text);
  if (!v || isLoopback(*v) || *v == 0) return "";
  return ipv4String(*v);
}

// net.SplitHostPort: host and port at the last colon, brackets around an IPv6 host.
std::optional<std::string> splitHost(std::string_view hostport) {
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hostport.find('[', j) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', k) != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

}  // namespace

void appendUnique(std::vector<std::string>& list, const std::string& value) {
  if (value.empty() || std::ranges::find(list, value) != list.end()) return;
  list.push_back(value);
}

// ----- address rules -------------------------------------------------------------------

std::string hostIPFromAddr(std::string_view text) {
  std::string t = base::trimSpace(text);
  if (t.empty()) return "";
  std::string host = splitHost(t).value_or(t);
  host = base::trimRight(base::trimLeft(host, "[]"), "[]");
  return pinnableIPv4(host);
}

std::string normalizePinRemote(std::string_view text) {
  std::string t = base::trimSpace(text);
  if (t.empty()) return "";
  auto slash = t.find('/');
  if (slash == std::string::npos) return hostIPFromAddr(t);
  auto ip = parseIPv4(std::string_view(t).substr(0, slash));
  std::string len = t.substr(slash + 1);
  auto parsed = len.size() > 2 ? std::nullopt : base::parseInt<int>(len);
  if (!ip || !parsed || *parsed < 0 || *parsed > 32) return "";
  int bits = *parsed;
  // A host route to loopback or 0.0.0.0 would take the local listener or the default
  // route with it: such a /32 pins nothing.
  if (bits == 32) return pinnableIPv4(ipv4String(*ip));
  std::uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
  return ipv4String(*ip & mask) + "/" + std::to_string(bits);
}

std::string extractAddHostRemote(std::string_view line) {
  std::string group = firstGroup(addHostRe(), cleanLine(line));
  // 0.0.0.0 is ignored as everywhere else: its deletion at stop must never touch the
  // default route.
  return pinnableIPv4(group);
}

std::string extractPinnedRemote(std::string_view line) {
  std::string clean = cleanLine(line);
  if (std::string ip = extractAddHostRemote(clean); !ip.empty()) return ip;
  for (const RE2* re : {&turnServerRe(), &relayedAddressRe(), &turnURIRe(), &prefixLineRe()}) {
    if (std::string group = firstGroup(*re, clean); !group.empty()) return group;
  }
  std::string group = firstGroup(addressLineRe(), clean);
  if (auto v = parseIPv4(group); v && !isLoopback(*v)) return ipv4String(*v);
  return "";
}

std::vector<std::string> extractDNSRemotes(std::string_view line) {
  std::string clean = cleanLine(line);
  if (clean.empty()) return {};
  std::vector<std::string> found = allGroups(dnsArrowRe(), clean);
  for (auto& g : allGroups(dnsOnRe(), clean)) found.push_back(std::move(g));
  if (std::string g = firstGroup(dnsServersRe(), clean); !g.empty()) found.push_back(g);
  std::vector<std::string> out;
  for (const auto& g : found) appendUnique(out, pinnableIPv4(g));
  return out;
}

std::string gwOr(std::string_view gateway) { return gateway.empty() ? "(unknown)" : std::string(gateway); }

}  // namespace freeturn
