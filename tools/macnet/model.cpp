/*
 * Defines the simulated Mac's data model and how it is stored: address parsing and masking, the
 * state's lookup helpers, enum names, and the conversion between State and its JSON file.
 * loadState reads and parses the file through stateFromJson, which fills absent fields with
 * defaults; saveState writes toJson's output through a temporary file and a rename. defaultMac
 * builds the starting machine, and netstatDest renders a route's destination as BSD netstat prints
 * it.
 */
#include "macnet/model.h"

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "base/enum_names.h"
#include "base/files.h"
#include "base/json.h"
#include "base/parse_int.h"
#include "base/strings.h"

namespace macnet {

// A scope suffix such as "%en0" is dropped first; text with a colon is read as IPv6, anything else
// as IPv4, and a failed inet_pton gives nullopt.
std::optional<IP> parseIP(std::string_view text) {
  std::string s(text);
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  IP ip;
  if (s.find(':') == std::string::npos) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    ip.family = 4;
    std::memcpy(ip.bytes.data(), &a, 4);
    return ip;
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
  ip.family = 6;
  std::memcpy(ip.bytes.data(), &a, 16);
  return ip;
}

// Converts back to text with inet_ntop, choosing IPv4 only for family 4.
std::string ipString(const IP& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.family == 4 ? AF_INET : AF_INET6, ip.bytes.data(), buf, sizeof buf);
  return buf;
}

// Clears the bits past prefix byte by byte: for prefix 20, byte 2 keeps 4 bits (mask 0xF0) and
// every later byte becomes 0; a prefix at or past the width leaves the address unchanged.
IP maskIP(IP ip, int prefix) {
  for (int i = 0; i < ip.bits() / 8; ++i) {
    int keep = std::min(8, std::max(0, prefix - i * 8));
    ip.bytes[i] &= static_cast<std::uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
  }
  return ip;
}

// Addresses of different families are never contained; otherwise both sides are masked to the same
// length and compared.
bool prefixContains(const IP& net, int prefix, const IP& addr) {
  return net.family == addr.family && maskIP(net, prefix) == maskIP(addr, prefix);
}

std::optional<Prefix> parsePrefix(std::string_view cidr) {
  auto slash = cidr.find('/');
  auto ip = parseIP(cidr.substr(0, slash));
  if (!ip) return std::nullopt;
  int len = ip->bits();
  if (slash != std::string_view::npos) {
    auto n = base::parseInt<int>(cidr.substr(slash + 1));
    if (!n || *n < 0 || *n > ip->bits()) return std::nullopt;
    len = *n;
  }
  return Prefix{maskIP(*ip, len), len};
}

// Linear search by name returning a pointer into ifaces, null if absent; growing or erasing from
// the vector can invalidate the pointer.
Iface* State::iface(std::string_view name) {
  for (auto& i : ifaces) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

// The same lookup over services, by service name.
Service* State::service(std::string_view name) {
  for (auto& s : services) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

namespace {

base::Json addrsJson(const std::vector<Addr>& v) {
  base::Json out = base::Json::array();
  for (const auto& a : v) out.push_back({{"ip", a.ip}, {"prefix", a.prefix}, {"dest", a.dest}});
  return out;
}

std::vector<Addr> addrsFrom(const base::Json& j) {
  std::vector<Addr> out;
  for (const auto& a : j) out.push_back({a.value("ip", ""), a.value("prefix", 0), a.value("dest", "")});
  return out;
}

// Word tables for the two enums, used in both directions by toString and the FromString parsers.
constexpr std::array<base::EnumName<Backend>, 2> kBackends{{
    {Backend::Sim, "sim"},
    {Backend::Netns, "netns"},
}};

constexpr std::array<base::EnumName<Elevation>, 3> kElevations{{
    {Elevation::User, "user"},
    {Elevation::Sudo, "sudo"},
    {Elevation::Prompt, "prompt"},
}};

}  // namespace

std::string_view toString(Backend backend) { return base::nameOf<Backend>(kBackends, backend); }

std::optional<Backend> backendFromString(std::string_view text) { return base::valueOf<Backend>(kBackends, text); }

std::string_view toString(Elevation elevation) { return base::nameOf<Elevation>(kElevations, elevation); }

std::optional<Elevation> elevationFromString(std::string_view text) {
  return base::valueOf<Elevation>(kElevations, text);
}

// Writes every field, with an absent fault elevation as an empty string; only the last kLogLimit
// log entries are kept, so older ones are lost on the next save.
base::Json toJson(const State& s) {
  base::Json j;
  j["backend"] = toString(s.backend);
  j["netns"] = s.netns;
  j["root"] = s.root;
  j["sudo_allowed"] = s.sudoAllowed;
  j["prompt_approved"] = s.promptApproved;
  j["product_version"] = s.productVersion;
  j["interfaces"] = base::Json::array();
  for (const auto& i : s.ifaces) {
    j["interfaces"].push_back({{"name", i.name}, {"up", i.up}, {"mtu", i.mtu}, {"index", i.index},
                               {"inet", addrsJson(i.inet)}, {"inet6", addrsJson(i.inet6)},
                               {"router", i.router}, {"dhcp_addr", i.dhcpAddr}, {"dhcp_prefix", i.dhcpPrefix}});
  }
  j["routes"] = base::Json::array();
  for (const auto& r : s.routes) {
    j["routes"].push_back({{"family", r.family}, {"dest", r.dest}, {"gateway", r.gateway},
                           {"via_gateway", r.viaGateway}, {"iface", r.iface}, {"flags", r.flags},
                           {"expire", r.expire}});
  }
  j["services"] = base::Json::array();
  for (const auto& v : s.services) {
    j["services"].push_back({{"name", v.name}, {"enabled", v.enabled}, {"device", v.device},
                             {"dns", v.dns}, {"search", v.search}, {"refuse_dns", v.refuseDns},
                             {"manual", v.manual}});
  }
  j["faults"] = base::Json::array();
  for (const auto& f : s.faults) {
    j["faults"].push_back({{"tool", f.tool}, {"match", f.match}, {"output", f.output}, {"code", f.code},
                           {"count", f.count}, {"as", f.as ? toString(*f.as) : ""}, {"hang", f.hang}});
  }
  j["log"] = base::Json::array();
  std::size_t skip = s.log.size() > kLogLimit ? s.log.size() - kLogLimit : 0;
  for (const auto& e : std::span(s.log).subspan(skip)) {
    j["log"].push_back({{"tool", e.tool}, {"args", e.args}, {"as", e.as}, {"code", e.code}});
  }
  return j;
}

// Fills each absent field with its default (root, sudo and prompt allowed, MTU 1500, fault code 1,
// count -1); any exception thrown while reading the fields becomes an error Result instead of
// escaping.
base::Result<State> stateFromJson(const base::Json& j) {
  if (!j.is_object()) return base::fail(base::Error("macnet state: not a JSON object"));
  try {
    State s;
    // An unknown word acts as the simulated network.
    s.backend = backendFromString(j.value("backend", "sim")).value_or(Backend::Sim);
    s.netns = j.value("netns", "");
    s.root = j.value("root", true);
    s.sudoAllowed = j.value("sudo_allowed", true);
    s.promptApproved = j.value("prompt_approved", true);
    s.productVersion = j.value("product_version", "14.5");
    for (const auto& i : j.value("interfaces", base::Json::array())) {
      Iface f;
      f.name = i.value("name", "");
      f.up = i.value("up", true);
      f.mtu = i.value("mtu", 1500);
      f.index = i.value("index", 0);
      f.inet = addrsFrom(i.value("inet", base::Json::array()));
      f.inet6 = addrsFrom(i.value("inet6", base::Json::array()));
      f.router = i.value("router", "");
      f.dhcpAddr = i.value("dhcp_addr", "");
      f.dhcpPrefix = i.value("dhcp_prefix", 24);
      s.ifaces.push_back(std::move(f));
    }
    for (const auto& r : j.value("routes", base::Json::array())) {
      s.routes.push_back({r.value("family", "inet"), r.value("dest", ""), r.value("gateway", ""),
                          r.value("via_gateway", false), r.value("iface", ""), r.value("flags", ""),
                          r.value("expire", "")});
    }
    for (const auto& v : j.value("services", base::Json::array())) {
      Service sv;
      sv.name = v.value("name", "");
      sv.enabled = v.value("enabled", true);
      sv.device = v.value("device", "");
      sv.dns = v.value("dns", std::vector<std::string>{});
      sv.search = v.value("search", std::vector<std::string>{});
      sv.refuseDns = v.value("refuse_dns", false);
      sv.manual = v.value("manual", false);
      s.services.push_back(std::move(sv));
    }
    for (const auto& f : j.value("faults", base::Json::array())) {
      // An empty "as" maps back to no elevation, the form toJson wrote for it.
      s.faults.push_back({f.value("tool", ""), f.value("match", ""), f.value("output", ""), f.value("code", 1),
                          f.value("count", -1), elevationFromString(f.value("as", "")), f.value("hang", false)});
    }
    for (const auto& e : j.value("log", base::Json::array())) {
      s.log.push_back({e.value("tool", ""), e.value("args", std::vector<std::string>{}), e.value("as", ""),
                       e.value("code", 0)});
    }
    return s;
  } catch (const std::exception& e) {
    return base::fail(base::Error(std::string("macnet state: ") + e.what()));
  }
}

// Read, parse and conversion errors are passed on unchanged.
base::Result<State> loadState(const std::string& path) {
  auto text = base::readFile(path);
  if (!text) return base::fail(text.error());
  auto j = base::parseJson(*text);
  if (!j) return base::fail(j.error());
  return stateFromJson(*j);
}

base::Result<void> saveState(const std::string& path, const State& s) {
  // A temporary file and a rename, without the flush to disk: readers never see half a
  // state, and a test's state need not survive a power cut.
  std::string tmp = path + ".tmp";
  std::string text = base::marshalIndent(toJson(s)) + "\n";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return base::fail(base::sysError("open", tmp, errno));
  bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose is checked as well as fwrite, since buffered data may only fail to be written on close.
  if (std::fclose(f) != 0 || !written) return base::fail(base::sysError("write", tmp, errno));
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return base::fail(base::sysError("rename", path, errno));
  return {};
}

// Interface indexes here match the "link#N" gateways in the routes: en0 is 4, en1 is 5.
State defaultMac() {
  State s;
  Iface lo{.name = "lo0", .mtu = 16384, .index = 1, .inet = {{"127.0.0.1", 8, ""}}, .inet6 = {{"::1", 128, ""}}};
  Iface en0{.name = "en0", .index = 4, .inet = {{"192.168.1.23", 24, ""}}, .router = "192.168.1.1",
            .dhcpAddr = "192.168.1.23"};
  Iface en1{.name = "en1", .index = 5, .inet = {{"192.168.50.7", 24, ""}}, .router = "192.168.50.1",
            .dhcpAddr = "192.168.50.7"};
  Iface bridge{.name = "bridge0", .up = false, .index = 6};
  s.ifaces = {lo, en0, en1, bridge};
  // Two IPv4 defaults, one per interface, come before the connected and host routes; routeLines
  // returns them in this order.
  s.routes = {
      {"inet", "0.0.0.0/0", "192.168.1.1", true, "en0", "UGScg", ""},
      {"inet", "0.0.0.0/0", "192.168.50.1", true, "en1", "UGScIg", ""},
      {"inet", "127.0.0.0/8", "127.0.0.1", true, "lo0", "UCS", ""},
      {"inet", "127.0.0.1/32", "127.0.0.1", true, "lo0", "UH", ""},
      {"inet", "169.254.0.0/16", "link#4", false, "en0", "UCS", "!"},
      {"inet", "192.168.1.0/24", "link#4", false, "en0", "UCS", "!"},
      {"inet", "192.168.1.1/32", "a4:91:b1:2c:8:11", false, "en0", "UHLWIir", "1193"},
      {"inet", "192.168.1.23/32", "link#4", false, "en0", "UCS", "!"},
      {"inet", "192.168.50.0/24", "link#5", false, "en1", "UCS", "!"},
      {"inet", "192.168.50.1/32", "3c:22:fb:1:2:3", false, "en1", "UHLWIir", "873"},
      {"inet6", "::1/128", "::1", true, "lo0", "UHL", ""},
      {"inet6", "fe80::/64", "link#4", false, "en0", "UCI", ""},
  };
  // Each service names its device; the disabled bridge service matches bridge0, which is down.
  s.services = {
      {"USB 10/100/1000 LAN", true, "en0", {"192.168.1.1"}, {}, false},
      {"Wi-Fi", true, "en1", {}, {"home.arpa"}, false},
      {"Thunderbolt Bridge", false, "bridge0", {}, {}, false},
  };
  return s;
}

// Text that is not a prefix is returned as it is; /0 is "default", and host routes (/32, /128)
// print the bare address.
std::string netstatDest(const Route& r) {
  auto p = parsePrefix(r.dest);
  if (!p) return r.dest;
  if (p->prefix == 0) return "default";
  if (p->ip.family == 6) return p->prefix == 128 ? ipString(p->ip) : p->str();
  if (p->prefix == 32) return ipString(p->ip);
  // BSD netstat: trailing zero octets dropped by the address class, "/len" unless the
  // mask is the class's own.
  const auto& b = p->ip.bytes;
  std::uint32_t a = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
  // The class comes from the top bits: 0 gives class A (/8), 10 class B (/16), anything else /24.
  std::uint32_t classMask = (a & 0x80000000u) == 0 ? 0xFF000000u : (a & 0xC0000000u) == 0x80000000u ? 0xFFFF0000u
                                                                                                    : 0xFFFFFF00u;
  std::string text;
  int octets = classMask == 0xFF000000u ? 1 : classMask == 0xFFFF0000u ? 2 : 3;
  while (octets < 4) {
    std::uint32_t hostMask = octets == 1 ? 0x00FFFFFFu : octets == 2 ? 0x0000FFFFu : 0x000000FFu;
    if ((a & hostMask) == 0) break;
    ++octets;
  }
  // Octets are joined with dots, so the trailing zero octets left out above never print.
  for (int i = 0; i < octets; ++i) text += (i ? "." : "") + std::to_string(b[i]);
  std::uint32_t mask = p->prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - p->prefix);
  if (mask != classMask) text += "/" + std::to_string(p->prefix);
  return text;
}

}  // namespace macnet
