// The stand-in's model of a Mac's network: interfaces with their addresses and routers,
// the routing table, the network services with their DNS servers and search domains,
// and the switches that inject faults. It lives in a JSON state file that every tool
// invocation reads and writes under a lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace macnet {

// An IPv4 or IPv6 address (IPv4 kept in the first four bytes).
struct IP {
  int family = 4;  // 4 or 6
  std::array<std::uint8_t, 16> bytes{};
  int bits() const { return family == 4 ? 32 : 128; }
  bool operator==(const IP&) const = default;
};

std::optional<IP> parseIP(std::string_view text);  // a "%scope" suffix is ignored
std::string ipString(const IP& ip);
IP maskIP(IP ip, int prefix);
bool prefixContains(const IP& net, int prefix, const IP& addr);

struct Prefix {
  IP ip;
  int prefix = 0;
  std::string str() const { return ipString(ip) + "/" + std::to_string(prefix); }
  bool operator==(const Prefix&) const = default;
};
std::optional<Prefix> parsePrefix(std::string_view cidr);  // "a/len", masked

struct Addr {
  std::string ip;
  int prefix = 0;
  std::string dest;  // point-to-point peer address (utun), else empty
};

struct Iface {
  std::string name;
  bool up = true;
  int mtu = 1500;
  int index = 0;
  std::vector<Addr> inet, inet6;
  std::string router;  // what `ipconfig getoption NAME router` answers ("" for none)
  // What a DHCP renewal gives this interface: its address and prefix (router above).
  std::string dhcpAddr;
  int dhcpPrefix = 24;
};

struct Route {
  std::string family = "inet";  // "inet" or "inet6"
  std::string dest;             // canonical "network/prefix"
  std::string gateway;          // as netstat prints it: an address, "link#N", a MAC or an interface
  bool viaGateway = false;      // the gateway is an IP address (flag G)
  std::string iface;
  std::string flags;            // netstat's flags column
  std::string expire;           // netstat's expiry column ("", "!" or seconds)
};

struct Service {
  std::string name;
  bool enabled = true;
  std::string device;  // en0, en1, bridge0, ...
  std::vector<std::string> dns, search;
  bool refuseDns = false;  // -setdnsservers fails for this service
  // Its IPv4 address is configured by hand ("Manual Configuration"), not by DHCP.
  bool manual = false;
};

// A scripted failure: the tool, when its joined arguments contain `match` and it runs
// as `as` ("" for anyone), prints `output` and exits with `code`; `count` runs
// (negative: for ever). With `hang` it prints nothing and never exits, as a tool stuck
// on a wedged configd would, until its caller kills it.
// Who runs a tool: the user, the user through sudo, or the administrator prompt
// (osascript "with administrator privileges"). KELVO_MACNET_AS, the log and the state file
// hold the word ("user", "sudo", "prompt").
enum class Elevation { User, Sudo, Prompt };
std::string_view toString(Elevation elevation);
// The exact word, else nothing.
std::optional<Elevation> elevationFromString(std::string_view text);

struct Fault {
  std::string tool;
  std::string match;
  std::string output;
  int code = 1;
  int count = -1;
  std::optional<Elevation> as;  // none: whoever runs the tool
  bool hang = false;
};

struct LogEntry {
  std::string tool;
  std::vector<std::string> args;
  std::string as;  // the Elevation's word, or "refused: why" for a refused shell line
  int code = 0;
};

// Where a change goes: the simulated network of the state file, or a real Linux network
// namespace through `ip`. The state file holds the word ("sim", "netns").
enum class Backend { Sim, Netns };
std::string_view toString(Backend backend);
// The exact word, else nothing.
std::optional<Backend> backendFromString(std::string_view text);

struct State {
  Backend backend = Backend::Sim;
  std::string netns;            // the namespace of the netns back end
  bool root = true;             // the caller has root rights
  bool sudoAllowed = true;      // `sudo -n` works
  bool promptApproved = true;   // the administrator prompt is approved
  std::string productVersion = "14.5";
  std::vector<Iface> ifaces;
  std::vector<Route> routes;
  std::vector<Service> services;
  std::vector<Fault> faults;
  std::vector<LogEntry> log;  // the last kLogLimit tool runs, oldest first

  Iface* iface(std::string_view name);
  Service* service(std::string_view name);
};

// A long lab session runs thousands of tools and every run reads the whole state; the
// log keeps only the most recent runs.
inline constexpr std::size_t kLogLimit = 2000;

base::Json toJson(const State& s);
base::Result<State> stateFromJson(const base::Json& j);
base::Result<State> loadState(const std::string& path);
base::Result<void> saveState(const std::string& path, const State& s);

// A Mac on a home network: lo0, en0 (Ethernet, 192.168.1.23/24, router 192.168.1.1,
// default route), en1 (Wi-Fi, 192.168.50.7/24, router 192.168.50.1), services
// "USB 10/100/1000 LAN" (en0, DNS 192.168.1.1), "Wi-Fi" (en1, no DNS, search domain
// home.arpa) and a disabled "*Thunderbolt Bridge".
State defaultMac();

// How netstat prints a destination: "default", "0/1", "128.0/1", "192.168.1", "10.8.0.2".
std::string netstatDest(const Route& r);

}  // namespace macnet
