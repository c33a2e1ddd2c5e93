/*
 * Gathers the effective uid, the executable path and the arguments on Linux from /proc. readlink
 * does not terminate its result, so the returned length sets the path's size. The command line is
 * split at each zero byte, and the first word, the program name, is skipped.
 */
#include <unistd.h>

#include "base/error.h"
#include "base/files.h"
#include "osutil/elevation.h"

namespace osutil {

ProcessFacts currentProcess() {
  ProcessFacts self;
  self.euid = ::geteuid();
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) self.executable = base::fail(base::sysError("readlink", "/proc/self/exe", errno));
  else self.executable = std::string(buf, static_cast<std::size_t>(n));
  if (auto cmdline = base::readFile("/proc/self/cmdline")) {
    std::size_t start = 0;
    bool first = true;
    for (std::size_t i = 0; i < cmdline->size(); ++i) {
      if ((*cmdline)[i] != '\0') continue;
      if (!first) self.args.push_back(cmdline->substr(start, i - start));
      first = false;
      start = i + 1;
    }
  }
  return self;
}

}  // namespace osutil
