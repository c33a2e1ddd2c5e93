// The network-namespace back end: the same changes, applied for real with `ip` to a
// Linux namespace made for a test or the lab. Interfaces, addresses and routes are read
// back from the namespace before every tool runs; routers, services and DNS stay in the
// model, and DNS is written to the namespace's resolv.conf.
#include <sys/stat.h>

#include "base/files.h"
#include "base/runner.h"
#include "base/strings.h"
#include "macnet/tools.h"

#include "base/format.h"
#include "base/json.h"

namespace macnet {

namespace {

// Compares the device and inode numbers of two paths. Both stat calls must succeed, so a path that
// cannot be read never counts as the same. netnsNet uses this to spot a /run/netns file that is
// really PID 1's own network namespace.
bool sameInode(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The kernel's words, in the words macOS's route prints.
std::string bsdError(const std::string& out) {
  // The known kernel phrasings are tried in order. Anything else keeps only the text after the
  // last ": ", so "RTNETLINK answers: Invalid argument" becomes "Invalid argument". An empty
  // message becomes "Input/output error". addAddr relies on the exact "File exists" result.
  std::string t = base::trimSpace(out);
  if (base::contains(t, "File exists")) return "File exists";
  if (base::contains(t, "No such process") || base::contains(t, "not in table")) return "not in table";
  if (base::contains(t, "unreachable")) return "Network is unreachable";
  if (base::contains(t, "Operation not permitted")) return "Operation not permitted";
  if (base::contains(t, "Cannot assign requested address")) return "Can't assign requested address";
  if (auto colon = t.rfind(": "); colon != std::string::npos) return t.substr(colon + 2);
  return t.empty() ? "Input/output error" : t;
}

// Every change and every refresh is one `ip` process, and its output rebuilds the interfaces and
// routes in State. After any call the model therefore mirrors what the namespace holds, not what
// the caller asked for.
class NetnsNet final : public Net {
 public:
  explicit NetnsNet(std::string ns) : ns_(std::move(ns)) {}

  // Runs the batch with no change line, only the two show commands. A failure message is returned
  // as ip printed it, without bsdError's translation; any non-empty string means failure.
  std::string refresh(State& s) override {
    auto shown = run({});
    if (!shown) return shown.error().message();
    return apply(s, *shown);
  }

  std::string addRoute(State& s, const Route& r) override {
    // A reject or blackhole route becomes a typed Linux route such as `route add unreachable
    // DEST`. It carries no gateway or device, so the lo0 and gateway that the model keeps for it
    // are not passed to ip.
    if (std::string type = dropType(r); !type.empty()) {
      return change(s, {r.family == "inet6" ? "-6" : "-4", "route", "add", type, r.dest});
    }
    // The "-4"/"-6" word only picks the family for the caller; run drops it and ip infers the
    // family from the address. The gateway is passed only for flag G routes, so a route whose
    // gateway is "link#N" or an interface name is added as a plain device route.
    std::vector<std::string> a{r.family == "inet6" ? "-6" : "-4", "route", "add", r.dest};
    if (r.viaGateway) a.insert(a.end(), {"via", r.gateway});
    a.insert(a.end(), {"dev", r.iface});
    return change(s, a);
  }

  std::string deleteRoute(State& s, std::size_t index) override {
    // A copy, because change() replaces s.routes through apply, which would leave a reference into
    // the old vector dangling.
    const Route r = s.routes[index];
    if (std::string type = dropType(r); !type.empty()) {
      return change(s, {r.family == "inet6" ? "-6" : "-4", "route", "del", type, r.dest});
    }
    std::vector<std::string> a{r.family == "inet6" ? "-6" : "-4", "route", "del", r.dest};
    if (r.viaGateway) a.insert(a.end(), {"via", r.gateway});
    a.insert(a.end(), {"dev", r.iface});
    return change(s, a);
  }

  std::string addAddr(State& s, const std::string& iface, bool v6, const Addr& a) override {
    std::vector<std::string> args{v6 ? "-6" : "-4", "addr", "add", a.ip + "/" + std::to_string(a.prefix), "dev", iface};
    // nodad skips duplicate address detection, so the IPv6 address is usable at once instead of
    // staying tentative.
    if (v6) args.push_back("nodad");
    std::string err = change(s, args);
    // Adding an address the namespace already has counts as success, the same answer SimNet gives
    // for a duplicate.
    return err == "File exists" ? "" : err;
  }

  std::string deleteAddr(State& s, const std::string& iface, bool v6, const std::string& ip) override {
    // `ip addr del` needs the prefix length, so it is taken from the model, which was read back
    // from the namespace before the tool ran. An unknown interface walks an empty list. An address
    // the model lacks fails with SimNet's message, and if several entries match, the last one's
    // prefix is used.
    const Iface* f = s.iface(iface);
    int prefix = v6 ? 128 : 32;
    bool found = false;
    for (const auto& a : f ? (v6 ? f->inet6 : f->inet) : std::vector<Addr>{}) {
      if (a.ip == ip) {
        prefix = a.prefix;
        found = true;
      }
    }
    if (!found) return "Can't assign requested address";
    return change(s, {v6 ? "-6" : "-4", "addr", "del", ip + "/" + std::to_string(prefix), "dev", iface});
  }

  std::string setMtu(State& s, const std::string& iface, int mtu) override {
    return change(s, {"link", "set", "dev", iface, "mtu", std::to_string(mtu)});
  }

  std::string setUp(State& s, const std::string& iface, bool up) override {
    return change(s, {"link", "set", "dev", iface, up ? "up" : "down"});
  }

  void dnsChanged(const State& s) override {
    std::vector<std::string> servers, search;
    for (const auto& svc : s.services) {
      if (!svc.enabled) continue;
      for (const auto& d : svc.dns) {
        if (std::ranges::find(servers, d) == servers.end()) servers.push_back(d);
      }
      for (const auto& d : svc.search) {
        if (std::ranges::find(search, d) == search.end()) search.push_back(d);
      }
    }
    std::string text = "# written by the macnet stand-in\n";
    if (!search.empty()) text += "search " + base::join(search, " ") + "\n";
    for (const auto& d : servers) text += "nameserver " + d + "\n";
    std::string dir = "/etc/netns/" + ns_;
    if (base::mkdirAll(dir)) (void)base::writeFileAtomic(dir + "/resolv.conf", text, base::kPublicFile);
  }

 private:
  // Linux's route type for a reject (R) or blackhole (B) route; "" for a plain one.
  static std::string dropType(const Route& r) {
    // R is tested before B, so flags carrying both give an unreachable route.
    if (base::contains(r.flags, "R")) return "unreachable";
    if (base::contains(r.flags, "B")) return "blackhole";
    return "";
  }

  // What `ip -j addr show` and `ip -j route show table all` print.
  struct Shown {
    // Each member is the JSON array that one show command printed.
    base::Json links, routes;
  };

  // One `ip -batch` run: the change (when given), then the interfaces and every route.
  // One process per tool run instead of four: the stand-in's cost is in these calls.
  base::Result<Shown> run(const std::vector<std::string>& change) {
    // A batch line has no quoting. A word with whitespace, a quote, a backslash or "#" (which
    // would start a comment), or an empty word, would be split or cut, so it is refused instead.
    std::string script;
    if (!change.empty()) {
      std::vector<std::string> words;
      for (const auto& a : change) {
        if (a == "-4" || a == "-6") continue;  // a batch line takes no options; the address says
        if (a.empty() || a.find_first_of(" \t\n\"'\\#") != std::string::npos) {
          return base::fail(base::Error("Invalid argument " + base::quote(a)));
        }
        words.push_back(a);
      }
      script += base::join(words, " ") + "\n";
    }
    script += "addr show\nroute show table all\n";
    // `-n` runs ip inside the namespace, `-j` makes each show command print its result as JSON,
    // and `-batch -` reads the script from standard input.
    auto r = base::systemRunner().run({.program = "ip", .args = {"-n", ns_, "-j", "-batch", "-"}, .input = script});
    // ip adds its own "Command failed" lines that locate the failing batch line. They are dropped
    // so that only the kernel's text reaches bsdError.
    if (r.error) {
      std::string text;
      for (const auto& line : base::splitLines(r.output)) {
        if (!base::hasPrefix(line, "Command failed")) text += line + "\n";
      }
      return base::fail(base::Error(base::trimSpace(text)));
    }
    // Each non-blank output line must parse as JSON. A successful change prints nothing, so the
    // last two arrays are the addr and route dumps, in script order.
    std::vector<base::Json> lists;
    for (const auto& line : base::splitLines(r.output)) {
      if (base::trimSpace(line).empty()) continue;
      auto j = base::parseJson(line);
      if (!j) return base::fail(base::Error("ip -batch: " + j.error().message()));
      lists.push_back(std::move(*j));
    }
    // Fewer than two arrays means a show command printed nothing usable, and the raw output is
    // reported.
    if (lists.size() < 2) return base::fail(base::Error("ip -batch: expected two lists, got " + r.output));
    return Shown{lists[lists.size() - 2], lists.back()};
  }

  // Reads the namespace's interfaces and its main table into the state.
  std::string apply(State& s, const Shown& shown) {
    // The interface list is rebuilt whole, so an interface gone from the namespace drops out of
    // the model. s.iface still searches the old list here; router and DHCP settings, which the
    // kernel does not know, are carried over by name.
    std::vector<Iface> ifaces;
    for (const auto& l : shown.links) {
      Iface f;
      f.name = l.value("ifname", "");
      f.index = l.value("ifindex", 0);
      f.mtu = l.value("mtu", 1500);
      auto flags = l.value("flags", std::vector<std::string>{});
      f.up = std::ranges::find(flags, "UP") != flags.end();
      if (Iface* old = s.iface(f.name)) {
        f.router = old->router;
        f.dhcpAddr = old->dhcpAddr;
        f.dhcpPrefix = old->dhcpPrefix;
      }
      for (const auto& a : l.value("addr_info", base::Json::array())) {
        // Link-scope addresses such as IPv6 fe80:: ones are left out of the model.
        if (a.value("scope", "") == "link") continue;
        Addr addr{a.value("local", ""), a.value("prefixlen", 0), ""};
        (a.value("family", "") == "inet6" ? f.inet6 : f.inet).push_back(addr);
      }
      ifaces.push_back(std::move(f));
    }
    s.ifaces = std::move(ifaces);
    std::vector<Route> routes4, routes6;
    for (const auto& r : shown.routes) {
      // Routes from other tables, such as local and broadcast entries, carry a "table" key in this
      // dump.
      if (r.contains("table")) continue;  // the main table alone
      std::string dst = r.value("dst", "");
      // The dump gives no family: IPv6 routes carry a preference, and their addresses colons.
      bool v6 = r.contains("pref") || base::contains(dst, ":") || base::contains(r.value("gateway", ""), ":");
      auto& routes = v6 ? routes6 : routes4;
      std::string type = r.value("type", "unicast");
      // Turns "default" into a form parsePrefix accepts.
      if (dst == "default") dst = v6 ? "::/0" : "0.0.0.0/0";
      // Linux's prohibit type is shown as a reject route too.
      if (type == "unreachable" || type == "blackhole" || type == "prohibit") {
        // A reject or blackhole route: macOS shows it through the loopback.
        auto p = parsePrefix(dst);
        if (!p) continue;
        routes.push_back({v6 ? "inet6" : "inet", p->str(), v6 ? "::1" : "127.0.0.1", true, "lo0",
                          type == "blackhole" ? "UGScB" : "UGScR", ""});
        continue;
      }
      // Other types, such as local, broadcast or multicast, have no macOS counterpart here and are
      // skipped.
      if (type != "unicast") continue;
      auto p = parsePrefix(dst);
      if (!p) continue;
      Route route{v6 ? "inet6" : "inet", p->str(), "", false, r.value("dev", ""), "", ""};
      if (r.contains("gateway")) {
        route.gateway = r.value("gateway", "");
        route.viaGateway = true;
        route.flags = p->prefix == p->ip.bits() ? "UGHS" : "UGSc";
      } else if (r.value("protocol", "") == "kernel") {
        const Iface* f = s.iface(route.iface);
        route.gateway = "link#" + std::to_string(f ? f->index : 0);
        route.flags = "UCS";
      } else {
        // A device route added without a gateway shows the interface name as its gateway.
        route.gateway = route.iface;
        route.flags = p->prefix == p->ip.bits() ? "UHS" : "USc";
      }
      routes.push_back(std::move(route));
    }
    // IPv4 routes come first, then IPv6, each family in the kernel's order.
    s.routes = std::move(routes4);
    s.routes.insert(s.routes.end(), routes6.begin(), routes6.end());
    return "";
  }

  // Only a failure is translated into route's wording. On success, the namespace's state as read
  // back right after the change replaces the model.
  std::string change(State& s, const std::vector<std::string>& args) {
    auto shown = run(args);
    if (!shown) return bsdError(shown.error().message());
    return apply(s, *shown);
  }

  std::string ns_;
};

}  // namespace

base::Result<std::unique_ptr<Net>> netnsNet(const State& s) {
  // The name must carry the test prefix and stay a single path component, so "/run/netns/" + name
  // cannot point elsewhere.
  if (!base::hasPrefix(s.netns, "kelvo-") || s.netns.find('/') != std::string::npos) {
    return base::fail(base::Error("netns back end: refusing namespace " + base::quote(s.netns) +
                                  " (only a kelvo-... namespace made for a test)"));
  }
  std::string path = "/run/netns/" + s.netns;
  if (!base::exists(path)) return base::fail(base::Error("netns back end: no namespace " + path));
  // /proc/1/ns/net is init's network namespace. A namespace file with the same inode would let
  // changes reach the host's own network.
  if (sameInode(path, "/proc/1/ns/net")) {
    return base::fail(base::Error("netns back end: " + path + " is the host's own namespace"));
  }
  // The namespace checks passed, so this hands back a NetnsNet bound to that namespace.
  return std::unique_ptr<Net>(new NetnsNet(s.netns));
}

}  // namespace macnet
