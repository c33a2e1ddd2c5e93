/*
 * Gathers the effective uid, the executable path and the arguments after the program name on
 * macOS. The first call only learns the needed size; the second fills the buffer, and the path is
 * cut at its first zero byte.
 */
#include <crt_externs.h>
#include <mach-o/dyld.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "osutil/elevation.h"

namespace osutil {

ProcessFacts currentProcess() {
  ProcessFacts self;
  self.euid = ::geteuid();
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) {
    self.executable = base::fail(base::sysError("executable path", "", ENAMETOOLONG));
  } else {
    path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));
    self.executable = path;
  }
  int argc = *_NSGetArgc();
  char** argv = *_NSGetArgv();
  for (int i = 1; i < argc; ++i) self.args.emplace_back(argv[i]);
  return self;
}

}  // namespace osutil
