/*
 * Builds a throwaway simulated Mac for tests and sends tool calls to the simulator. SimMac creates
 * a temporary folder holding a state file and one symlink per tool name to kelvo-macnet, points
 * the tools and state variables at them, and restores their earlier values on destruction; its
 * edit and read-back methods load and rewrite that state file. InProcessRunner answers tool
 * commands by calling runTool in this process on the file named by the state variable, and hands
 * every other command, and every start, to the system runner.
 */
#include "macnet/fixture.h"

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include "base/clock.h"
#include "base/strings.h"
#include "base/tool_deadline.h"

namespace macnet {

namespace {

std::optional<std::string> getenvOpt(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void restoreEnv(const char* name, const std::optional<std::string>& v) {
  if (v) ::setenv(name, v->c_str(), 1);
  else ::unsetenv(name);
}

void must(const base::Result<void>& r) {
  if (!r) throw std::runtime_error("macnet fixture: " + r.error().message());
}

}  // namespace

std::string executablePath() { return KELVO_MACNET_EXE; }

// dir_ is declared before the paths, so the folder exists when they are built from it; the old
// variable values are captured before the body overwrites them.
SimMac::SimMac(State initial)
    : statePath_(dir_.file("mac.json")), toolsDir_(dir_.file("bin")),
      oldTools_(getenvOpt("KELVO_MACOS_TOOLS")), oldState_(getenvOpt(kStateEnv)) {
  must(base::mkdirAll(toolsDir_));
  // The program picks the tool from the name it is run as, so each link answers as one tool.
  for (const auto& t : toolNames()) {
    if (::symlink(executablePath().c_str(), base::joinPath(toolsDir_, t).c_str()) != 0) {
      throw std::runtime_error("macnet fixture: symlink " + t);
    }
  }
  // The state is written before the variables point at it; the elevation variable is then cleared,
  // so tools run as User until a test sets it.
  must(saveState(statePath_, initial));
  ::setenv("KELVO_MACOS_TOOLS", toolsDir_.c_str(), 1);
  ::setenv(kStateEnv, statePath_.c_str(), 1);
  ::unsetenv(kAsEnv);
}

SimMac::~SimMac() {
  restoreEnv("KELVO_MACOS_TOOLS", oldTools_);
  restoreEnv(kStateEnv, oldState_);
}

State SimMac::state() const {
  auto s = loadState(statePath_);
  if (!s) throw std::runtime_error("macnet fixture: " + s.error().message());
  return *s;
}

void SimMac::edit(const std::function<void(State&)>& change) { must(editState(statePath_, change)); }

void SimMac::removeTool(const std::string& name) { ::unlink(base::joinPath(toolsDir_, name).c_str()); }

// The new index is one past the highest existing one, or 1 on an empty list: on defaultMac() it is
// 7.
void SimMac::addUtun(const std::string& name) {
  edit([&](State& s) {
    int index = 1;
    for (const auto& f : s.ifaces) index = std::max(index, f.index + 1);
    s.ifaces.push_back({.name = name, .up = false, .mtu = 1500, .index = index});
  });
}

void SimMac::removeInterface(const std::string& name) {
  edit([&](State& s) {
    std::erase_if(s.ifaces, [&](const Iface& f) { return f.name == name; });
    std::erase_if(s.routes, [&](const Route& r) { return r.iface == name; });
  });
}

void SimMac::clearLog() {
  edit([](State& s) { s.log.clear(); });
}

std::vector<std::string> SimMac::commandLines() const {
  std::vector<std::string> out;
  for (const auto& e : state().log) out.push_back(e.as + ": " + e.tool + (e.args.empty() ? "" : " " + base::join(e.args, " ")));
  return out;
}

std::vector<std::string> SimMac::routeLines(const std::string& family) const {
  std::vector<std::string> out;
  for (const auto& r : state().routes) {
    if (r.family == family) out.push_back(r.dest + " " + r.gateway + " " + r.iface);
  }
  return out;
}

// lookPath still searches for the program, so a tool taken away by removeTool fails with the
// not-found error a real run would give.
base::CommandResult InProcessRunner::run(const base::Command& cmd) {
  std::string tool = base::baseName(cmd.program);
  if (!isToolName(tool)) return base::systemRunner().run(cmd);
  base::CommandResult res;
  auto path = base::lookPath(cmd.program);
  if (!path) {
    res.error = path.error();
    return res;
  }
  auto state = getenvOpt(kStateEnv);
  auto as = getenvOpt(kAsEnv);
  Outcome o = runTool(state.value_or(""), tool, cmd.args, elevationFromString(as.value_or("")).value_or(Elevation::User));
  if (o.hang) {
    // What the system runner does to a stuck child: wait out the deadline (on the clock
    // seam here), kill it, report it. Without a deadline the caller would wait for ever.
    res.status.signal = SIGKILL;
    if (!cmd.timeout) {
      unboundedHangs.fetch_add(1);
      res.error = base::Error(cmd.display() + ": hung, and the caller set no deadline");
      return res;
    }
    base::clock().sleepFor(*cmd.timeout);
    res.error = base::deadlineError(*cmd.timeout, res.status);
    return res;
  }
  res.output = o.output;
  res.status.code = o.code;
  if (o.code != 0) res.error = base::exitError(res.status);
  return res;
}

base::Result<std::unique_ptr<base::Process>> InProcessRunner::start(const base::Command& cmd,
                                                                    const base::StartOptions& opts) {
  return base::systemRunner().start(cmd, opts);
}

}  // namespace macnet
