/*
 * Runs the macOS network tools against the State model and serves as the entry point every tool
 * invocation goes through. runTool takes the state file lock, loads State, chooses the simulated
 * or namespace Net back end, refreshes it, dispatches on the tool name and saves State before
 * releasing the lock. The handlers parse arguments and format output themselves, but make every
 * change through Net, so both back ends share the same checks and messages. sudo and osascript
 * re-enter dispatch with a raised Elevation, and any program that is not one of these tools is
 * handed back and started only after the lock is released. dispatch applies scripted faults first
 * and logs every run.
 */
#include "macnet/tools.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/files.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/parse_int.h"
#include "base/runner.h"
#include "base/strings.h"

// The process environment, copied for programs started outside the model.
extern char** environ;

namespace macnet {

// The tool names that dispatch runs in process. sudo and osascript start any other program outside
// the model.
const std::vector<std::string>& toolNames() {
  static const std::vector<std::string> names{"route", "netstat", "ifconfig", "networksetup",
                                              "ipconfig", "sw_vers", "sudo", "osascript"};
  return names;
}

bool isToolName(const std::string& name) {
  return std::ranges::find(toolNames(), name) != toolNames().end();
}

std::vector<Route> connectedRoutes(const Iface& f, bool v6, const Addr& a) {
  auto ip = parseIP(a.ip);
  if (!ip) return {};
  std::string link = "link#" + std::to_string(f.index);
  if (!a.dest.empty()) {
    auto d = parseIP(a.dest);
    if (!d) return {};
    return {{v6 ? "inet6" : "inet", ipString(*d) + (v6 ? "/128" : "/32"), a.ip, true, f.name, "UH", ""}};
  }
  int len = a.prefix > 0 ? a.prefix : ip->bits();
  if (len >= ip->bits()) return {};
  Prefix p{maskIP(*ip, len), len};
  return {{v6 ? "inet6" : "inet", p.str(), link, false, f.name, "UCS", v6 ? "" : "!"}};
}

namespace {

const char* kEPERM = "Operation not permitted";

// ----- the simulated network -------------------------------------------------------

class SimNet final : public Net {
 public:
  // The in-memory back end: every change edits State directly and reports no error. routeCmd has
  // already checked for duplicates before addRoute.
  std::string addRoute(State& s, const Route& r) override {
    s.routes.push_back(r);
    return "";
  }
  std::string deleteRoute(State& s, std::size_t index) override {
    // The index comes from routeCmd's search, so it is in range.
    s.routes.erase(s.routes.begin() + static_cast<long>(index));
    return "";
  }
  std::string addAddr(State& s, const std::string& name, bool v6, const Addr& a) override {
    Iface* f = s.iface(name);
    auto& list = v6 ? f->inet6 : f->inet;
    // A duplicate address is a silent success and adds no routes.
    for (const auto& have : list) {
      if (have.ip == a.ip) return "";
    }
    list.push_back(a);
    for (const auto& r : connectedRoutes(*f, v6, a)) {
      // A connected route is skipped when a route with the same destination on the same interface
      // already exists.
      bool dup = std::ranges::any_of(s.routes, [&](const Route& x) { return x.dest == r.dest && x.iface == r.iface; });
      if (!dup) s.routes.push_back(r);
    }
    return "";
  }
  std::string deleteAddr(State& s, const std::string& name, bool v6, const std::string& ip) override {
    Iface* f = s.iface(name);
    auto& list = v6 ? f->inet6 : f->inet;
    auto it = std::ranges::find_if(list, [&](const Addr& a) { return a.ip == ip; });
    if (it == list.end()) return "Can't assign requested address";
    // The routes the address implied are removed by destination and interface, together with any
    // hand-made route that has the same pair.
    for (const auto& r : connectedRoutes(*f, v6, *it)) {
      std::erase_if(s.routes, [&](const Route& x) { return x.dest == r.dest && x.iface == r.iface; });
    }
    list.erase(it);
    return "";
  }
  std::string setMtu(State& s, const std::string& name, int mtu) override {
    // No range check here; ifconfigCmd enforces 576 to 9000 before calling.
    s.iface(name)->mtu = mtu;
    return "";
  }
  std::string setUp(State& s, const std::string& name, bool up) override {
    s.iface(name)->up = up;
    return "";
  }
};

// ----- shared helpers ---------------------------------------------------------------

struct Ctx {
  // The state being changed, the back end that applies changes, and who is running the tool.
  State& s;
  Net& net;
  Elevation as;
  // The caller counts as root when the state says so, or whenever it came through sudo or the
  // prompt.
  bool rootish() const { return s.root || as != Elevation::User; }
};

std::string pad(const std::string& s, std::size_t width) {
  // Always leaves at least one space between columns. pad("Destination", 19) fills out to 19
  // characters, while a value of 18 or more characters gets a single trailing space and shifts the
  // columns after it.
  return s.size() + 1 >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

// Outcome helpers: ok has exit code 0; bad defaults to exit code 1.
Outcome ok(std::string out = "") { return {std::move(out), 0}; }
Outcome bad(std::string out, int code = 1) { return {std::move(out), code}; }

// BSD route's destination syntax: "default", "0/1", "128.0/1", "10.8.0.2", "fd00::/64".
std::optional<Prefix> parseRouteDest(const std::string& text, bool v6, bool host) {
  // "default" is the zero address with length 0 in the requested family.
  if (text == "default") return Prefix{IP{.family = v6 ? 6 : 4}, 0};
  if (v6 || text.find(':') != std::string::npos) {
    auto p = parsePrefix(text);
    return p;
  }
  auto slash = text.find('/');
  std::string addr = text.substr(0, slash);
  auto octets = base::split(addr, ".");
  if (octets.empty() || octets.size() > 4) return std::nullopt;
  IP ip;
  for (std::size_t i = 0; i < octets.size(); ++i) {
    const auto& o = octets[i];
    // More than three digits is refused, even when the value fits in a byte.
    auto v = o.size() > 3 ? std::nullopt : base::parseInt<std::uint8_t>(o);
    if (!v) return std::nullopt;
    ip.bytes[i] = *v;
  }
  int len;
  if (slash != std::string::npos) {
    auto n = base::parseInt<int>(std::string_view(text).substr(slash + 1));
    if (!n || *n < 0 || *n > 32) return std::nullopt;
    len = *n;
  } else if (host || octets.size() == 4) {
    len = 32;
  } else {
    len = static_cast<int>(octets.size()) * 8;
  }
  return Prefix{maskIP(ip, len), len};
}

bool scoped(const Route& r) { return base::contains(r.flags, "I"); }

// The route a packet to `addr` takes: the longest prefix among the unscoped routes
// (interface-scoped ones serve only lookups bound to their interface).
const Route* lookup(const State& s, const IP& addr) {
  const Route* best = nullptr;
  int bestLen = -1;
  for (const auto& r : s.routes) {
    auto p = parsePrefix(r.dest);
    if (scoped(r) || !p || !prefixContains(p->ip, p->prefix, addr)) continue;
    if (p->prefix > bestLen) {
      best = &r;
      bestLen = p->prefix;
    }
  }
  return best;
}

// The interface whose connected network holds `gw`.
const Iface* ifaceFor(const State& s, const IP& gw) {
  // The first interface in list order wins. A point-to-point address matches only through its
  // peer, or through its own prefix.
  for (const auto& f : s.ifaces) {
    for (const auto& a : gw.family == 4 ? f.inet : f.inet6) {
      auto ip = parseIP(a.ip);
      if (!ip) continue;
      if ((!a.dest.empty() && parseIP(a.dest) == gw) || prefixContains(*ip, a.prefix, gw)) return &f;
    }
  }
  return nullptr;
}

// ----- route -------------------------------------------------------------------------

std::string routeFlagsText(const Route& r) {
  // UP and DONE are always present, and the words keep a fixed order. For example, UGSc through a
  // gateway gives <UP,GATEWAY,DONE,STATIC,PRCLONING>.
  std::vector<std::string> words{"UP"};
  if (r.viaGateway) words.push_back("GATEWAY");
  if (base::contains(r.flags, "H")) words.push_back("HOST");
  if (base::contains(r.flags, "R")) words.push_back("REJECT");
  words.push_back("DONE");
  if (base::contains(r.flags, "S")) words.push_back("STATIC");
  if (base::contains(r.flags, "c")) words.push_back("PRCLONING");
  if (base::contains(r.flags, "g")) words.push_back("GLOBAL");
  if (base::contains(r.flags, "B")) words.push_back("BLACKHOLE");
  return "<" + base::join(words, ",") + ">";
}

Outcome routeGet(Ctx& c, const std::string& target, bool v6) {
  // The target is parsed as a host, so "10.8" asks for 10.8.0.0. A bad address exits 68, as the
  // real tool does.
  IP addr{.family = v6 ? 6 : 4};
  if (target != "default") {
    auto p = parseRouteDest(target, v6, true);
    if (!p) return bad("route: bad address: " + target, 68);
    addr = p->ip;
  }
  // "default" asks for the default entry itself (destination and mask zero), as BSD
  // route does, not for the route a packet would take: split halves over it do not hide it.
  const Route* r = nullptr;
  if (target == "default") {
    std::string family = v6 ? "inet6" : "inet";
    for (const auto& x : c.s.routes) {
      if (x.family == family && x.dest == (v6 ? "::/0" : "0.0.0.0/0") && !scoped(x)) {
        r = &x;
        break;
      }
    }
  } else {
    r = lookup(c.s, addr);
  }
  if (!r) return bad("route: writing to routing socket: not in table");
  auto p = parsePrefix(r->dest);
  // An IPv4 mask is printed dotted, so /24 gives 255.255.255.0. An IPv6 mask is printed as its
  // length, and a zero length as "default".
  auto maskText = [&]() -> std::string {
    if (p->prefix == 0) return "default";
    if (p->ip.family == 6) return std::to_string(p->prefix);
    return ipString(maskIP(*parseIP("255.255.255.255"), p->prefix));
  };
  std::string out;
  out += "   route to: " + (target == "default" ? std::string("default") : ipString(addr)) + "\n";
  out += "destination: " + (p->prefix == 0 ? std::string("default") : ipString(p->ip)) + "\n";
  // A host route prints no mask line.
  if (p->prefix != p->ip.bits()) out += "       mask: " + maskText() + "\n";
  if (r->viaGateway) out += "    gateway: " + r->gateway + "\n";
  out += "  interface: " + r->iface + "\n";
  out += "      flags: " + routeFlagsText(*r) + "\n";
  // The MTU of the route's interface, or 1500 when the state has no such interface.
  int mtu = 1500;
  for (const auto& f : c.s.ifaces) {
    if (f.name == r->iface) mtu = f.mtu;
  }
  out += " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n";
  std::string mtuText = std::to_string(mtu);
  // The MTU is right-aligned in an eight-character column.
  out += "       0         0         0         0         0         0 " + std::string(8 - std::min<std::size_t>(8, mtuText.size()), ' ') +
         mtuText + "         0\n";
  return ok(out);
}

Outcome routeCmd(Ctx& c, const std::vector<std::string>& args) {
  // Leading -n, -q and -v are skipped. After the command, modifiers may appear anywhere among the
  // positional words, and the last -inet or -inet6 wins. -ifscope's value is consumed and ignored,
  // and the -static family of modifiers is accepted with no effect.
  std::size_t i = 0;
  while (i < args.size() && (args[i] == "-n" || args[i] == "-q" || args[i] == "-v")) ++i;
  if (i >= args.size()) return bad("usage: route [-dnqtv] command [[modifiers] args]", 64);
  std::string cmd = args[i++];
  bool v6 = false, host = false, reject = false, blackhole = false;
  std::string ifaceArg;
  std::vector<std::string> pos;
  for (; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "-inet") v6 = false;
    else if (a == "-inet6") v6 = true;
    else if (a == "-host") host = true;
    else if (a == "-net") host = false;
    else if ((a == "-interface" || a == "-iface") && i + 1 < args.size()) ifaceArg = args[++i];
    else if (a == "-ifscope" && i + 1 < args.size()) ++i;
    else if (a == "-reject") reject = true;
    else if (a == "-blackhole") blackhole = true;
    else if (a == "-static" || a == "-cloning" || a == "-nostatic") continue;
    else pos.push_back(a);
  }
  if (cmd == "get") {
    if (pos.empty()) return bad("usage: route get destination", 64);
    return routeGet(c, pos[0], v6);
  }
  if (cmd != "add" && cmd != "delete") return bad("route: " + cmd + ": bad command", 64);
  // The real tool refuses a caller without root before it reads the destination, with
  // EX_NOPERM.
  if (!c.rootish()) return bad("route: must be root to alter routing table", 77);
  if (pos.empty()) return bad("usage: route " + cmd + " destination gateway", 64);
  const std::string& destText = pos[0];
  // A colon in the destination selects inet6 even without -inet6.
  if (!v6 && destText.find(':') != std::string::npos) v6 = true;
  auto dest = parseRouteDest(destText, v6, host);
  if (!dest) return bad("route: bad address: " + destText, 68);
  bool isHost = dest->prefix == dest->ip.bits() && destText != "default";
  std::string head = cmd + (isHost ? " host " : " net ") + destText;
  std::string gwText = !ifaceArg.empty() ? ifaceArg : pos.size() > 1 ? pos[1] : "";
  if (!gwText.empty()) head += ": gateway " + gwText;
  // Failures print the socket error and then the echo line carrying the same error, with exit code
  // 1.
  auto failWith = [&](const std::string& err) {
    return bad("route: writing to routing socket: " + err + "\n" + head + ": " + err);
  };
  std::string family = v6 ? "inet6" : "inet";
  std::string canon = dest->str();

  if (cmd == "delete") {
    // With -interface, only routes on that interface qualify. The first match is kept, except that
    // a later unscoped route replaces a scoped one.
    std::optional<std::size_t> found;
    for (std::size_t k = 0; k < c.s.routes.size(); ++k) {
      const auto& r = c.s.routes[k];
      if (r.family != family || r.dest != canon) continue;
      if (!ifaceArg.empty() && r.iface != ifaceArg) continue;
      if (!found || (scoped(c.s.routes[*found]) && !scoped(r))) found = k;
    }
    if (!found) return failWith("not in table");
    std::string err = c.net.deleteRoute(c.s, *found);
    if (!err.empty()) return failWith(err);
    return ok(head + "\n");
  }

  Route r{family, canon, "", false, "", "", ""};
  // A route through an interface is a device route with that interface as gateway and no G flag.
  if (!ifaceArg.empty()) {
    const Iface* f = c.s.iface(ifaceArg);
    if (!f) return bad("route: bad address: " + ifaceArg, 68);
    r.iface = f->name;
    r.gateway = f->name;
    r.flags = isHost ? "UHS" : "USc";
  } else if (reject || blackhole) {
    // Through the loopback, which always holds it: nothing leaves.
    if (pos.size() < 2) return bad("usage: route add destination gateway", 64);
    // The gateway of a reject or blackhole route only has to parse; it is not checked against the
    // connected networks.
    auto gw = parseIP(pos[1]);
    if (!gw) return bad("route: bad address: " + pos[1], 68);
    r.iface = "lo0";
    r.gateway = ipString(*gw);
    r.viaGateway = true;
    r.flags = isHost ? "UGHS" : "UGSc";
  } else {
    if (pos.size() < 2) return bad("usage: route add destination gateway", 64);
    auto gw = parseIP(pos[1]);
    if (!gw) return bad("route: bad address: " + pos[1], 68);
    // A gateway must lie inside some interface's connected network or peer address.
    const Iface* f = ifaceFor(c.s, *gw);
    if (!f) return failWith("Network is unreachable");
    r.iface = f->name;
    r.gateway = ipString(*gw);
    r.viaGateway = true;
    r.flags = isHost ? "UGHS" : "UGSc";
  }
  // netstat's R and B: packets that match are refused (unreachable) or dropped.
  if (reject) r.flags += "R";
  else if (blackhole) r.flags += "B";
  // Any unscoped route of the same family and destination counts as existing, whatever its
  // gateway. This check comes after the gateway checks, so an unreachable gateway is reported
  // ahead of "File exists".
  for (const auto& have : c.s.routes) {
    if (have.family == family && have.dest == canon && !scoped(have)) return failWith("File exists");
  }
  std::string err = c.net.addRoute(c.s, r);
  if (!err.empty()) return failWith(err);
  return ok(head + "\n");
}

// ----- netstat -----------------------------------------------------------------------

Outcome netstatCmd(Ctx& c, const std::vector<std::string>& args) {
  // A listing needs an option containing "r", such as -nr or -rn. Other options are ignored, and
  // -f limits output to one family.
  bool routes = false;
  std::vector<std::string> families{"inet", "inet6"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "-f" && i + 1 < args.size()) {
      const auto& f = args[++i];
      if (f != "inet" && f != "inet6") return bad("netstat: " + f + ": unknown address family", 1);
      families = {f};
    } else if (a.size() > 1 && a[0] == '-') {
      if (base::contains(a, "r")) routes = true;
    }
  }
  if (!routes) return bad("usage: netstat -nr [-f address_family]", 64);
  std::string out = "Routing tables\n";
  for (const auto& fam : families) {
    out += fam == "inet" ? "\nInternet:\n" : "\nInternet6:\n";
    // Column widths: 19 for IPv4, 40 for IPv6. Netif is right-aligned in five characters, and an
    // empty expiry still pads the line.
    int w = fam == "inet" ? 19 : 40;
    out += pad("Destination", w) + pad("Gateway", w) + pad("Flags", 13) + "Netif Expire\n";
    for (const auto& r : c.s.routes) {
      if (r.family != fam) continue;
      std::string dest = netstatDest(r);
      out += pad(dest, w) + pad(r.gateway, w) + pad(r.flags, 13);
      std::string netif = r.iface;
      while (netif.size() < 5) netif = " " + netif;
      out += netif + (r.expire.empty() ? "       " : "   " + r.expire) + "\n";
    }
  }
  return ok(out);
}

// ----- ifconfig ----------------------------------------------------------------------

std::string hexMask(int prefix) {
  // For example, 24 gives 0xffffff00. A length of 0 or less gives 0x00000000 without shifting by
  // 32, and anything above 32 is clamped.
  std::uint32_t m = prefix <= 0 ? 0 : 0xFFFFFFFFu << (32 - std::min(prefix, 32));
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", m);
  return buf;
}

std::string ifaceBlock(const Iface& f) {
  // The interface kind is read from its name: utun is point-to-point, lo is loopback, and anything
  // else is a broadcast interface with a status line. The two flag values differ only in the UP
  // bit.
  bool p2p = base::hasPrefix(f.name, "utun");
  std::string flags = f.up ? "UP," : "";
  flags += p2p ? "POINTOPOINT,RUNNING,MULTICAST" : base::hasPrefix(f.name, "lo") ? "LOOPBACK,RUNNING,MULTICAST"
                                                                                : "BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST";
  std::string out = f.name + ": flags=" + (f.up ? "8863" : "8862") + "<" + flags + "> mtu " + std::to_string(f.mtu) + "\n";
  for (const auto& a : f.inet) {
    out += "\tinet " + a.ip + (a.dest.empty() ? "" : " --> " + a.dest) + " netmask " + hexMask(a.prefix) + "\n";
  }
  for (const auto& a : f.inet6) out += "\tinet6 " + a.ip + " prefixlen " + std::to_string(a.prefix) + "\n";
  if (!p2p && !base::hasPrefix(f.name, "lo")) out += std::string("\tstatus: ") + (f.up ? "active" : "inactive") + "\n";
  return out;
}

Outcome ifconfigCmd(Ctx& c, const std::vector<std::string>& args) {
  // With no arguments or -a, every interface is shown. With -l, names are listed; -u and -d filter
  // them, and both together list nothing.
  if (args.empty() || args[0] == "-a") {
    std::string out;
    for (const auto& f : c.s.ifaces) out += ifaceBlock(f);
    return ok(out);
  }
  if (args[0] == "-l") {
    bool onlyUp = std::ranges::find(args, "-u") != args.end();
    bool onlyDown = std::ranges::find(args, "-d") != args.end();
    std::vector<std::string> names;
    for (const auto& f : c.s.ifaces) {
      if ((onlyUp && !f.up) || (onlyDown && f.up)) continue;
      names.push_back(f.name);
    }
    return ok(base::join(names, " ") + "\n");
  }
  std::string name = args[0];
  Iface* f = c.s.iface(name);
  if (!f) return bad("ifconfig: interface " + name + " does not exist");
  if (args.size() == 1) return ok(ifaceBlock(*f));
  bool v6 = false;
  std::vector<std::string> addrs;
  std::optional<bool> alias, up;
  std::optional<int> mtu, prefixlen;
  // netmask's value is skipped, so an IPv4 prefix comes only from "/N" on the address and is 32
  // otherwise. prefixlen sets only the IPv6 default, which is 64.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "inet") v6 = false;
    else if (a == "inet6") v6 = true;
    else if (a == "alias" || a == "add") alias = true;
    else if (a == "-alias" || a == "delete" || a == "remove") alias = false;
    else if (a == "up") up = true;
    else if (a == "down") up = false;
    else if (a == "mtu" && i + 1 < args.size()) {
      auto n = base::parseInt<int>(args[++i]);
      if (!n || *n < 0) return bad("ifconfig: mtu: bad value");
      mtu = *n;
    } else if (a == "prefixlen" && i + 1 < args.size()) {
      auto n = base::parseInt<int>(args[++i]);
      if (!n || *n < 0 || *n > 128) return bad("ifconfig: prefixlen: bad value");
      prefixlen = *n;
    }
    else if (a == "netmask" && i + 1 < args.size()) ++i;
    else addrs.push_back(a);
  }
  // alias or prefixlen alone changes nothing and needs no root. For a change, the root check comes
  // before the values are checked, and the ioctl named follows the first kind of change present.
  bool changes = !addrs.empty() || mtu || up;
  if (changes && !c.rootish()) {
    std::string ioctl = !addrs.empty() ? (alias == false ? "SIOCDIFADDR" : "SIOCAIFADDR")
                        : mtu       ? "SIOCSIFMTU"
                                    : "SIOCSIFFLAGS";
    return bad("ifconfig: ioctl (" + ioctl + "): " + kEPERM);
  }
  if (!addrs.empty()) {
    // The first loose word is the address, and a second one is the point-to-point peer.
    std::string text = addrs[0];
    int len = v6 ? (prefixlen ? *prefixlen : 64) : 32;
    if (auto slash = text.find('/'); slash != std::string::npos) {
      auto n = base::parseInt<int>(std::string_view(text).substr(slash + 1));
      if (!n || *n < 0 || *n > (v6 ? 128 : 32)) return bad("ifconfig: " + addrs[0] + ": bad value");
      len = *n;
      text.resize(slash);
    }
    auto ip = parseIP(text);
    // The family must agree with the inet or inet6 keyword, so "ifconfig en0 fd00::1" without
    // inet6 is a bad value.
    if (!ip || (ip->family == 6) != v6) return bad("ifconfig: " + addrs[0] + ": bad value");
    // An explicit -alias, delete or remove deletes the address. Otherwise it is added.
    if (alias == false) {
      std::string err = c.net.deleteAddr(c.s, name, v6, ipString(*ip));
      if (!err.empty()) return bad("ifconfig: ioctl (SIOCDIFADDR): " + err);
    } else {
      Addr a{ipString(*ip), len, ""};
      if (addrs.size() > 1) {
        auto d = parseIP(addrs[1]);
        if (!d) return bad("ifconfig: " + addrs[1] + ": bad value");
        a.dest = ipString(*d);
      }
      std::string err = c.net.addAddr(c.s, name, v6, a);
      if (!err.empty()) return bad("ifconfig: ioctl (SIOCAIFADDR): " + err);
    }
  }
  if (mtu) {
    // The MTU range is checked after any address change has already been made.
    if (*mtu < 576 || *mtu > 9000) return bad("ifconfig: ioctl (SIOCSIFMTU): Invalid argument");
    std::string err = c.net.setMtu(c.s, name, *mtu);
    if (!err.empty()) return bad("ifconfig: ioctl (SIOCSIFMTU): " + err);
  }
  if (up) {
    std::string err = c.net.setUp(c.s, name, *up);
    if (!err.empty()) return bad("ifconfig: ioctl (SIOCSIFFLAGS): " + err);
  }
  return ok();
}

// ----- networksetup ------------------------------------------------------------------

Outcome networksetupCmd(Ctx& c, const std::vector<std::string>& args) {
  // The service is always the second argument. Parameter errors exit 4, like the real tool.
  const std::string invalid = "** Error: The parameters were not valid.";
  if (args.empty()) return bad("Usage: networksetup -listallnetworkservices ...", 1);
  const std::string& op = args[0];
  if (op == "-listallnetworkservices") {
    std::string out = "An asterisk (*) denotes that a network service is disabled.\n";
    for (const auto& s : c.s.services) out += (s.enabled ? "" : "*") + s.name + "\n";
    return ok(out);
  }
  if (args.size() < 2) return bad(invalid, 4);
  Service* svc = c.s.service(args[1]);
  if (!svc) return bad(args[1] + " is not a recognized network service.\n" + invalid, 4);
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (op == "-getdnsservers" || op == "-getsearchdomains") {
    bool dns = op == "-getdnsservers";
    const auto& list = dns ? svc->dns : svc->search;
    if (list.empty()) {
      return ok(base::sprintf("There aren't any %s set on %s.\n", dns ? "DNS Servers" : "Search Domains", svc->name));
    }
    return ok(base::join(list, "\n") + "\n");
  }
  if (op == "-getinfo") {
    // The first line names how the service gets its IPv4 address.
    const Iface* f = c.s.iface(svc->device);
    std::string out = svc->manual ? "Manual Configuration\n" : "DHCP Configuration\n";
    // Only the first IPv4 address is shown, and the Router line appears only when the interface
    // has one.
    if (f && !f->inet.empty()) out += "IP address: " + f->inet[0].ip + "\n";
    if (f && !f->router.empty()) out += "Router: " + f->router + "\n";
    return ok(out);
  }
  bool setDns = op == "-setdnsservers", setSearch = op == "-setsearchdomains", dhcp = op == "-setdhcp";
  if (!setDns && !setSearch && !dhcp) return bad("** Error: Unknown option " + op, 1);
  // An administrator account changes network settings without sudo; a refusal is a
  // fault for the test to inject.
  if (dhcp) {
    svc->manual = false;  // for good: the hand-made address is gone
    // A copy: the back end may reload the interfaces with every change.
    const Iface* found = c.s.iface(svc->device);
    if (!found) return ok();
    const Iface f = *found;
    // Back-end errors in these steps are ignored, and -setdhcp always succeeds. The interface is
    // brought up, the DHCP address is added unless present, and a default route is added through
    // the router. The route is added only when no unscoped IPv4 default exists and the router lies
    // in a connected network.
    if (!f.up) c.net.setUp(c.s, f.name, true);
    if (!f.dhcpAddr.empty() && std::ranges::none_of(f.inet, [&](const Addr& a) { return a.ip == f.dhcpAddr; })) {
      c.net.addAddr(c.s, f.name, false, {f.dhcpAddr, f.dhcpPrefix, ""});
    }
    auto gw = parseIP(f.router);
    bool haveDefault = std::ranges::any_of(
        c.s.routes, [](const Route& r) { return r.family == "inet" && r.dest == "0.0.0.0/0" && !scoped(r); });
    if (gw && !haveDefault && ifaceFor(c.s, *gw)) {
      // The g flag makes `route get` show GLOBAL.
      c.net.addRoute(c.s, {"inet", "0.0.0.0/0", f.router, true, f.name, "UGScg", ""});
    }
    return ok();
  }
  if (rest.empty()) return bad(invalid, 4);
  std::vector<std::string> values;
  // The single word "Empty" clears the list. Every DNS value is checked before anything changes;
  // search domains are taken as given.
  if (!(rest.size() == 1 && rest[0] == "Empty")) {
    for (const auto& v : rest) {
      if (setDns && !parseIP(v)) return bad(v + " is not a valid IP address.\n" + invalid, 4);
      values.push_back(v);
    }
  }
  if (setDns) {
    // The injected refusal is checked after the values, so a bad address is still reported as
    // invalid first.
    if (svc->refuseDns) {
      return bad("** Error: The operation couldn't be completed. (com.apple.SystemConfiguration error 1003.)", 4);
    }
    svc->dns = values;
  } else {
    svc->search = values;
  }
  // Either list changing re-derives the system resolver configuration from all services.
  c.net.dnsChanged(c.s);
  return ok();
}

// ----- ipconfig, sw_vers --------------------------------------------------------------

Outcome ipconfigCmd(Ctx& c, const std::vector<std::string>& args) {
  // getoption answers empty with exit 0 for an unknown interface or option. getifaddr exits 1 with
  // no text when there is no IPv4 address.
  if (args.size() >= 3 && args[0] == "getoption") {
    const Iface* f = c.s.iface(args[1]);
    if (!f) return ok();
    if (args[2] == "router" && !f->router.empty()) return ok(f->router + "\n");
    return ok();
  }
  if (args.size() >= 2 && args[0] == "getifaddr") {
    const Iface* f = c.s.iface(args[1]);
    if (!f || f->inet.empty()) return bad("", 1);
    return ok(f->inet[0].ip + "\n");
  }
  return bad("usage: ipconfig <command> <args>", 64);
}

Outcome swVersCmd(Ctx& c, const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "-productVersion") return ok(c.s.productVersion + "\n");
  if (!args.empty() && args[0] == "-productName") return ok("macOS\n");
  // The build line is fixed, whatever productVersion holds.
  return ok("ProductName:\t\tmacOS\nProductVersion:\t\t" + c.s.productVersion + "\nBuildVersion:\t\t23F79\n");
}

// ----- sudo and osascript ------------------------------------------------------------

// A program that sudo or the prompt runs which is not one of our tools: run outside the
// state lock by the caller.
struct External {
  // argv is the full command, program first. background comes from a trailing "&", and
  // discardOutput from a redirection to /dev/null.
  std::vector<std::string> argv;
  Elevation as;
  bool background = false;
  bool discardOutput = false;
};

Outcome dispatch(Ctx& c, const std::string& tool, const std::vector<std::string>& args, std::optional<External>& ext);

Outcome sudoCmd(Ctx& c, const std::vector<std::string>& args, std::optional<External>& ext) {
  // Every leading word starting with "-" is taken as an option, so the first other word is the
  // program. "/usr/sbin/route" still runs the in-process tool through its base name. Other
  // programs are returned in ext, to run after the lock is released.
  std::size_t i = 0;
  while (i < args.size() && base::hasPrefix(args[i], "-")) ++i;
  if (i >= args.size()) return bad("usage: sudo -h | -K | -k | -V\nusage: sudo [-n] command", 1);
  if (!c.s.sudoAllowed) return bad("sudo: a password is required", 1);
  std::vector<std::string> inner(args.begin() + static_cast<long>(i) + 1, args.end());
  std::string prog = base::baseName(args[i]);
  Ctx elevated{c.s, c.net, Elevation::Sudo};
  if (isToolName(prog)) return dispatch(elevated, prog, inner, ext);
  ext = External{{args.begin() + static_cast<long>(i), args.end()}, Elevation::Sudo};
  return ok();
}

// AppleScript string literal body: \" \\ \n \r \t; nullopt for anything else.
std::optional<std::string> appleScriptUnescape(std::string_view s) {
  // A bare quote means the literal ended before the script's end, and a backslash at the very end
  // has nothing to escape; both fail.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') return std::nullopt;
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    switch (s[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

// Splits a command line as sh does for quoting. Redirections of all output to /dev/null
// and a final "&" are understood; any other shell syntax is refused, so that a test sees
// text that would have reached the shell unquoted.
std::optional<std::vector<std::string>> shellWords(const std::string& line, bool& background, bool& discard,
                                                   std::string& refused) {
  std::vector<std::string> words;
  std::string cur;
  // have marks a started word, so '' still yields an empty word.
  bool have = false;
  std::size_t i = 0;
  auto flush = [&] {
    if (have) words.push_back(cur);
    cur.clear();
    have = false;
  };
  while (i < line.size()) {
    char ch = line[i];
    std::string_view rest(line.c_str() + i);
    // Redirections count only at the start of a word. Any of them discards all output; the skipped
    // lengths are 4 for "2>&1", 11 for "2>/dev/null" and 10 for ">/dev/null".
    if (!have && (base::hasPrefix(rest, ">/dev/null") || base::hasPrefix(rest, "2>&1") ||
                  base::hasPrefix(rest, "2>/dev/null"))) {
      discard = true;
      i += base::hasPrefix(rest, "2>&1") ? 4 : base::hasPrefix(rest, "2>") ? 11 : 10;
      continue;
    }
    if (ch == ' ' || ch == '\t') {
      flush();
      ++i;
    } else if (ch == '\'') {
      // Single quotes keep everything literally up to the next single quote.
      auto end = line.find('\'', i + 1);
      if (end == std::string::npos) {
        refused = "unterminated quote";
        return std::nullopt;
      }
      cur += line.substr(i + 1, end - i - 1);
      have = true;
      i = end + 1;
    } else if (ch == '"') {
      ++i;
      have = true;
      while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\' && i + 1 < line.size() && std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos) {
          cur += line[i + 1];
          i += 2;
        } else if (line[i] == '$' || line[i] == '`') {
          refused = std::string(1, line[i]);
          return std::nullopt;
        } else {
          cur += line[i++];
        }
      }
      if (i >= line.size()) {
        refused = "unterminated quote";
        return std::nullopt;
      }
      ++i;
    } else if (ch == '\\') {
      // An unquoted backslash takes the next character literally; at the end of the line it just
      // ends the word.
      if (i + 1 < line.size()) cur += line[i + 1];
      have = true;
      i += 2;
    } else if (std::string_view(";&|<>()`$\n*?[]{}~#").find(ch) != std::string_view::npos) {
      // "&" is allowed only as the last non-blank character, meaning run in the background. "~" is
      // allowed only inside a word, where sh would not expand it.
      if (ch == '&' && base::trimSpace(rest.substr(1)).empty()) {
        background = true;
        i = line.size();
      } else if (ch == '~' && have) {
        cur += ch;
        ++i;
      } else {
        refused = std::string(1, ch);
        return std::nullopt;
      }
    } else {
      cur += ch;
      have = true;
      ++i;
    }
  }
  flush();
  return words;
}

// A command line split at its unquoted ";" (sh runs the parts in turn); one part when
// there is none.
std::vector<std::string> splitSequence(const std::string& line) {
  // Quotes and escapes stay in each part for shellWords to split later, and a ";" inside quotes
  // does not split. For example, `route add A B; route delete A` gives two parts. A trailing ";"
  // yields an empty last part, which runs nothing.
  std::vector<std::string> parts;
  std::string cur;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char ch = line[i];
    if (quote == 0 && ch == '\\' && i + 1 < line.size()) {
      cur += ch;
      cur += line[++i];
      continue;
    }
    if (quote == '"' && ch == '\\' && i + 1 < line.size()) {
      cur += ch;
      cur += line[++i];
      continue;
    }
    if (quote == 0 && (ch == '\'' || ch == '"')) quote = ch;
    else if (quote == ch) quote = 0;
    if (quote == 0 && ch == ';') {
      parts.push_back(cur);
      cur.clear();
      continue;
    }
    cur += ch;
  }
  parts.push_back(cur);
  return parts;
}

Outcome osascriptCmd(Ctx& c, const std::vector<std::string>& args, std::optional<External>& ext) {
  std::vector<std::string> lines;
  // Only -e scripts are read, joined by newlines; other words are ignored.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-e") lines.push_back(args[++i]);
  }
  std::string script = base::trimSpace(base::join(lines, "\n"));
  const std::string open = "do shell script \"";
  const std::string admin = " with administrator privileges";
  bool elevated = base::hasSuffix(script, admin);
  std::string body = elevated ? script.substr(0, script.size() - admin.size()) : script;
  // Only one `do shell script "…"` is accepted, optionally with the administrator suffix. The size
  // test rejects a body that is just `do shell script "`, whose closing quote would be its opening
  // one. Errors start "0:N:", where N is the script length.
  if (!base::hasPrefix(body, open) || !base::hasSuffix(body, "\"") || body.size() < open.size() + 1) {
    return bad("0:" + std::to_string(script.size()) + ": syntax error: A identifier can't go after this identifier. (-2740)");
  }
  auto command = appleScriptUnescape(std::string_view(body).substr(open.size(), body.size() - open.size() - 1));
  if (!command) return bad("0:" + std::to_string(script.size()) + ": syntax error: Expected end of line but found “\"”. (-2741)");
  // Only the administrator form can be refused at the prompt.
  if (elevated && !c.s.promptApproved) {
    return bad("0:" + std::to_string(script.size()) + ": execution error: User canceled. (-128)");
  }
  auto execError = [&](const std::string& text, int code) {
    return bad("0:" + std::to_string(script.size()) + ": execution error: " + text + " (" + std::to_string(code) + ")");
  };
  // Each part must be one of these tools in the foreground. A refused part stops the sequence with
  // exit 2 and is logged as an sh run, while changes from earlier parts stay. Output is joined
  // except for parts redirected to /dev/null.
  if (auto parts = splitSequence(*command); parts.size() > 1) {
    // One prompt for several commands: each runs in turn, the last one's status counts,
    // as in sh. Only our tools may take part.
    Ctx ctx{c.s, c.net, elevated ? Elevation::Prompt : c.as};
    Outcome last;
    std::string out;
    for (const auto& part : parts) {
      bool bg = false, discardPart = false;
      std::string why;
      auto w = shellWords(part, bg, discardPart, why);
      if (!w || bg || (!w->empty() && !isToolName(base::baseName((*w)[0])))) {
        c.s.log.push_back({"sh", {"-c", *command}, "refused: " + (why.empty() ? std::string("sequence") : why), 2});
        return execError("sh: refusing " + base::quote(part) + " in a sequence", 2);
      }
      if (w->empty()) continue;
      std::vector<std::string> inner(w->begin() + 1, w->end());
      last = dispatch(ctx, base::baseName((*w)[0]), inner, ext);
      // A hanging tool ends the whole script at once.
      if (last.hang) return last;
      if (!discardPart) out += last.output;
    }
    if (last.code != 0) return execError(base::trimSpace(last.output), last.code);
    return ok(out);
  }
  bool background = false, discard = false;
  std::string refused;
  auto words = shellWords(*command, background, discard, refused);
  if (!words) {
    c.s.log.push_back({"sh", {"-c", *command}, "refused: " + refused, 2});
    return execError("sh: refusing unquoted shell syntax " + base::quote(refused), 2);
  }
  if (words->empty()) return ok();
  std::string prog = base::baseName((*words)[0]);
  std::vector<std::string> inner(words->begin() + 1, words->end());
  Ctx ctx{c.s, c.net, elevated ? Elevation::Prompt : c.as};
  // An in-process tool's failure becomes an execution error carrying its text and code. On
  // success, output ends in exactly one newline unless discarded. Any other program, or anything
  // in the background, is handed back with the prompt's or caller's elevation.
  if (isToolName(prog) && !background) {
    Outcome o = dispatch(ctx, prog, inner, ext);
    if (o.hang) return o;
    if (o.code != 0) return execError(base::trimSpace(o.output), o.code);
    return ok(discard ? "" : base::trimRight(o.output, "\n") + (o.output.empty() ? "" : "\n"));
  }
  ext = External{*words, ctx.as, background, discard};
  return ok();
}

Outcome dispatch(Ctx& c, const std::string& tool, const std::vector<std::string>& args, std::optional<External>& ext) {
  for (auto& f : c.s.faults) {
    if (f.tool != tool || f.count == 0 || (f.as && *f.as != c.as)) continue;
    if (!f.match.empty() && !base::contains(base::join(args, " "), f.match)) continue;
    if (f.count > 0) --f.count;
    c.s.log.push_back({tool, args, std::string(toString(c.as)), f.code});
    if (f.hang) return {"", f.code, true};
    return {f.output.empty() || f.output.back() == '\n' ? f.output : f.output + "\n", f.code};
  }
  // The entry is logged before the tool runs, so a sudo or osascript run appears ahead of the runs
  // nested in it. It is kept by index because nested pushes may reallocate the log.
  std::size_t at = c.s.log.size();
  c.s.log.push_back({tool, args, std::string(toString(c.as)), 0});
  Outcome o;
  if (tool == "route") o = routeCmd(c, args);
  else if (tool == "netstat") o = netstatCmd(c, args);
  else if (tool == "ifconfig") o = ifconfigCmd(c, args);
  else if (tool == "networksetup") o = networksetupCmd(c, args);
  else if (tool == "ipconfig") o = ipconfigCmd(c, args);
  else if (tool == "sw_vers") o = swVersCmd(c, args);
  else if (tool == "sudo") o = sudoCmd(c, args, ext);
  else if (tool == "osascript") o = osascriptCmd(c, args, ext);
  else o = bad(tool + ": not a macnet tool", 127);
  c.s.log[at].code = o.code;
  if (!o.output.empty() && o.output.back() != '\n') o.output += '\n';
  return o;
}

// The state file's lock, held for one whole invocation.
class StateLock {
 public:
  // The lock lives in a separate ".lock" file beside the state file. flock blocks until it is
  // exclusive, and the lock is released when the descriptor closes at scope exit. If the file
  // cannot be opened, no lock is taken.
  explicit StateLock(const std::string& path) : fd_(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_) ::flock(fd_.get(), LOCK_EX);
  }

 private:
  base::UniqueFd fd_;
};

}  // namespace

std::unique_ptr<Net> simNet() { return std::make_unique<SimNet>(); }

// The change runs only on a state that loaded, and the lock is held until the state is saved.
base::Result<void> editState(const std::string& statePath, const std::function<void(State&)>& change) {
  StateLock lock(statePath);
  auto st = loadState(statePath);
  if (!st) return base::fail(st.error());
  change(*st);
  return saveState(statePath, *st);
}

Outcome runTool(const std::string& statePath, const std::string& toolPath, const std::vector<std::string>& args,
                Elevation as, bool mayExec) {
  // The tool is chosen by the base name of its path, so one program can serve under each tool's
  // name.
  std::string tool = base::baseName(toolPath);
  std::optional<External> ext;
  Outcome o;
  {
    // The lock is released at the end of this block, so a program started below can run these
    // tools again without waiting on this process. State is saved even when the tool failed,
    // keeping the log and fault counts.
    StateLock lock(statePath);
    auto st = loadState(statePath);
    if (!st) return bad("macnet: " + st.error().message(), 70);
    std::unique_ptr<Net> net;
    if (st->backend == Backend::Netns) {
      auto n = netnsNet(*st);
      if (!n) return bad("macnet: " + n.error().message(), 70);
      net = std::move(*n);
    } else {
      net = simNet();
    }
    if (std::string err = net->refresh(*st); !err.empty()) return bad("macnet: " + err, 70);
    Ctx c{*st, *net, as};
    o = dispatch(c, tool, args, ext);
    if (auto saved = saveState(statePath, *st); !saved) return bad("macnet: " + saved.error().message(), 70);
  }
  // A hanging run starts nothing.
  if (!ext || o.hang) return o;
  // A program that is not ours, run elevated in name: it inherits the marker so that the
  // tools it runs count as root.
  std::vector<std::string> env;
  // The marker is replaced, not duplicated, with the handed-back elevation.
  for (char** e = environ; *e; ++e) {
    if (!base::hasPrefix(*e, std::string(kAsEnv) + "=")) env.emplace_back(*e);
  }
  env.push_back(std::string(kAsEnv) + "=" + std::string(toString(ext->as)));
  base::Command cmd{.program = ext->argv[0], .args = {ext->argv.begin() + 1, ext->argv.end()}, .env = env};
  // A background program gets null standard streams and its own session, and is not waited for.
  if (ext->background) {
    auto p = base::systemRunner().start(cmd, {.stdio = base::Stdio::Null, .newSession = true});
    if (!p) return bad(p.error().message(), 127);
    return ok();
  }
  // execve replaces this process and returns only on failure, which is reported with errno's text.
  // lookPath resolves the program through PATH first.
  if (mayExec && ext->as == Elevation::Sudo) {
    // As sudo does for its caller: the program gets this process's standard streams, so a
    // relaunched application logs as it runs rather than when it ends.
    auto path = base::lookPath(cmd.program);
    if (!path) return bad("sudo: " + cmd.program + ": command not found", 1);
    std::vector<char*> argv, envp;
    for (auto& a : ext->argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(path->c_str(), argv.data(), envp.data());
    return bad("sudo: " + cmd.program + ": " + base::errnoText(errno), 1);
  }
  auto r = base::systemRunner().run(cmd);
  // An error with neither an exit code nor a signal means the program did not start, so 127. A
  // signal becomes 128 plus its number, as sh reports it.
  if (r.error && !r.status.code && !r.status.signal) return bad(r.error->message(), 127);
  return {ext->discardOutput ? "" : r.output, r.status.signal ? 128 + r.status.signal : r.status.code};
}

}  // namespace macnet
