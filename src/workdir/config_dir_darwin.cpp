/*
 * Finds the user's configuration folder as Library/Application Support under $HOME, and fails when
 * HOME is empty.
 */
#include "base/env.h"
#include "base/files.h"
#include "workdir/workdir.h"

namespace workdir {

base::Result<std::string> userConfigDir() {
  std::string home = base::getenv("HOME");
  if (home.empty()) return base::fail(base::Error("$HOME is not defined"));
  return base::joinPath(home, "Library/Application Support");
}

}  // namespace workdir
