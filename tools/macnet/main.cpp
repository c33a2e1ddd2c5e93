// kelvo-macnet: one program that answers as the macOS network tools (route, netstat,
// ifconfig, networksetup, ipconfig, sw_vers, sudo, osascript), chosen by the name it is
// run as. The network it reports and changes is the state file named by
// KELVO_MACNET_STATE. Run by its own name it also sets up state files:
//   kelvo-macnet init STATE              a fresh simulated Mac
//   kelvo-macnet init-netns STATE NS     the same model over network namespace NS
//   kelvo-macnet TOOL ARGS...            one tool
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <unistd.h>

#include "base/files.h"
#include "macnet/tools.h"

int main(int argc, char** argv) {
  // A reader that goes away (a child's input, a closed pipe) is an error where it is
  // written, not the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::string self = base::baseName(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!macnet::isToolName(self)) {
    if (!args.empty() && (args[0] == "init" || args[0] == "init-netns") && args.size() >= 2) {
      macnet::State s = macnet::defaultMac();
      if (args[0] == "init-netns") {
        if (args.size() < 3) {
          std::cerr << "usage: kelvo-macnet init-netns STATE NAMESPACE\n";
          return 64;
        }
        s.backend = macnet::Backend::Netns;
        s.netns = args[2];
      }
      if (auto r = macnet::saveState(args[1], s); !r) {
        std::cerr << "kelvo-macnet: " << r.error().message() << "\n";
        return 1;
      }
      return 0;
    }
    if (args.empty() || !macnet::isToolName(args[0])) {
      std::cerr << "usage: kelvo-macnet init STATE | init-netns STATE NS | TOOL ARGS...\n";
      return 64;
    }
    self = args[0];
    args.erase(args.begin());
  }
  const char* state = std::getenv(macnet::kStateEnv);
  if (!state || !*state) {
    std::cerr << self << ": " << macnet::kStateEnv << " is not set (macnet stand-in)\n";
    return 70;
  }
  const char* as = std::getenv(macnet::kAsEnv);
  auto who = macnet::elevationFromString(as ? as : "").value_or(macnet::Elevation::User);
  std::fflush(stdout);
  auto out = macnet::runTool(state, self, args, who, /*mayExec=*/true);
  if (out.hang) {
    // The state file's lock is already released: other tools go on while this one hangs.
    for (;;) ::pause();
  }
  std::fwrite(out.output.data(), 1, out.output.size(), stdout);
  std::fflush(stdout);
  return out.code;
}
