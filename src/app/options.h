// The command line of the kelvo executable.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace app {

struct Options {
  bool headless = false;  // --headless, or implied by --listen
  std::string listen;     // --listen 127.0.0.1:PORT (loopback only; the shell checks)
  bool help = false;
};

inline constexpr const char* kUsage =
    "usage: kelvo [--headless] [--listen 127.0.0.1:PORT]\n"
    "  With a display the window opens; without one, or with --headless, the page is\n"
    "  served on loopback and its address is printed on standard output.\n";

// The arguments after the program name.
base::Result<Options> parseOptions(const std::vector<std::string>& args);

}  // namespace app
