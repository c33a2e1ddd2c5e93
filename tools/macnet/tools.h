// The macOS network tools as the stand-in answers them: route, netstat, ifconfig,
// networksetup, ipconfig, sw_vers, and the elevation paths /usr/bin/sudo and
// /usr/bin/osascript. One call runs one tool against the state file, under its lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "macnet/model.h"

namespace macnet {

inline constexpr const char* kStateEnv = "KELVO_MACNET_STATE";  // the state file
inline constexpr const char* kAsEnv = "KELVO_MACNET_AS";        // an Elevation's word: already elevated

// The tool names the multi-call program answers to.
const std::vector<std::string>& toolNames();
bool isToolName(const std::string& name);

struct Outcome {
  std::string output;  // standard output and error together
  int code = 0;
  bool hang = false;   // a hang fault: the tool never answers
};

// Runs tool `tool` (a name from toolNames(), a path is reduced to its last element)
// with `args`, elevated as `as`. A program other than ours that sudo
// runs replaces this process when `mayExec` (the stand-in's own main), and is otherwise
// run as a child.
Outcome runTool(const std::string& statePath, const std::string& tool, const std::vector<std::string>& args,
                Elevation as = Elevation::User, bool mayExec = false);

// Reads, changes and writes the state file under its lock (tests and set-up).
base::Result<void> editState(const std::string& statePath, const std::function<void(State&)>& change);

// Where the model's changes go: the state file alone (simulation), or also a Linux
// network namespace.
class Net {
 public:
  virtual ~Net() = default;
  // Reads the real interfaces and routes into the state before a tool looks at them.
  virtual std::string refresh(State&) { return ""; }
  // Each returns "" on success or the system's error text ("File exists", ...).
  virtual std::string addRoute(State& s, const Route& r) = 0;
  virtual std::string deleteRoute(State& s, std::size_t index) = 0;
  virtual std::string addAddr(State& s, const std::string& iface, bool v6, const Addr& a) = 0;
  virtual std::string deleteAddr(State& s, const std::string& iface, bool v6, const std::string& ip) = 0;
  virtual std::string setMtu(State& s, const std::string& iface, int mtu) = 0;
  virtual std::string setUp(State& s, const std::string& iface, bool up) = 0;
  virtual void dnsChanged(const State&) {}
};

std::unique_ptr<Net> simNet();
// Fails unless the state names a network namespace made for a test ("kelvo-..."),
// distinct from the host's own.
base::Result<std::unique_ptr<Net>> netnsNet(const State& s);

// The connected routes that an address brings along (and takes away again).
std::vector<Route> connectedRoutes(const Iface& f, bool v6, const Addr& a);

}  // namespace macnet
