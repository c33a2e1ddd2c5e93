/*
 * Finds the user's configuration folder: a non-empty XDG_CONFIG_HOME must be absolute and is
 * returned as given; otherwise it is .config under HOME, and it fails when both are empty.
 */
#include "base/env.h"
#include "base/files.h"
#include "workdir/workdir.h"

namespace workdir {

base::Result<std::string> userConfigDir() {
  std::string xdg = base::getenv("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    if (xdg.front() != '/') return base::fail(base::Error("path in $XDG_CONFIG_HOME is relative"));
    return xdg;
  }
  std::string home = base::getenv("HOME");
  if (home.empty()) return base::fail(base::Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return base::joinPath(home, ".config");
}

}  // namespace workdir
