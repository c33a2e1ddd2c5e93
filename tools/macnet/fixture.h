// A fresh simulated Mac for a test: a private folder with the state file and links to the
// stand-in tools, KELVO_MACOS_TOOLS and KELVO_MACNET_STATE pointing at them for the
// fixture's lifetime, and read-back of the model for assertions.
//
//   macnet::SimMac mac;                       // defaultMac(): en0 + en1, two services
//   mac.edit([](macnet::State& s) { s.root = false; });
//   ... run the product code (base::runner() finds the stand-ins) ...
//   EXPECT_EQ(mac.state().routes, before.routes);
//
// A state with backend "netns" and a test's namespace makes the same fixture drive a
// real Linux namespace instead.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/runner.h"
#include "macnet/model.h"
#include "macnet/tools.h"

namespace macnet {

// The built kelvo-macnet program.
std::string executablePath();

class SimMac {
 public:
  explicit SimMac(State initial = defaultMac());
  ~SimMac();
  SimMac(const SimMac&) = delete;
  SimMac& operator=(const SimMac&) = delete;

  const std::string& statePath() const { return statePath_; }
  const std::string& toolsDir() const { return toolsDir_; }

  State state() const;
  void edit(const std::function<void(State&)>& change);
  // The tool is no longer on this Mac ("executable file not found").
  void removeTool(const std::string& name);
  // Creates a utun interface as the tunnel's TUN device would (no addresses, down).
  void addUtun(const std::string& name);
  // The device goes away, and with it every route on it.
  void removeInterface(const std::string& name);
  void clearLog();
  // Every tool run so far, as "as: tool arg ...", e.g. "sudo: route -n delete -inet 0/1".
  std::vector<std::string> commandLines() const;
  // Routes of one family as "dest gateway iface", in table order.
  std::vector<std::string> routeLines(const std::string& family = "inet") const;

 private:
  base::TempDir dir_;
  std::string statePath_, toolsDir_;
  std::optional<std::string> oldTools_, oldState_;
};

// Runs the macOS tools in this process against the state file named by
// KELVO_MACNET_STATE (no fork), and everything else through the system runner. A hang
// fault costs the command's deadline on base::clock() and ends as a killed child would.
class InProcessRunner final : public base::Runner {
 public:
  // Hang faults met by a command without a deadline (the real program would hang).
  std::atomic<int> unboundedHangs{0};

  base::CommandResult run(const base::Command& cmd) override;
  base::Result<std::unique_ptr<base::Process>> start(const base::Command& cmd, const base::StartOptions& opts) override;
};

}  // namespace macnet
