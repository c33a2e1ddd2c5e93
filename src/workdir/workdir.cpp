/*
 * Resolves, creates and vets the program's working folder and its named subfolders anew on each
 * call, caching nothing. Path takes KELVOTURN_WORKDIR, or else kelvoturn-client under the
 * configuration folder, the home folder or the current directory. It creates that folder with its
 * parents and then runs CheckSafe on it. subfolder repeats the create-then-check for a child of
 * Path, so ScriptsDir and WireGuardDir get both steps.
 */
#include "workdir/workdir.h"

#include <unistd.h>

#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/user.h"

namespace workdir {

namespace {

constexpr const char* kFolderName = "kelvoturn-client";

// Path has already vetted the parent. The child is created and then vetted on its own, so as root
// a child that already exists with other owners is still refused. An error from Path comes back
// unchanged.
base::Result<std::string> subfolder(const char* name) {
  auto root = Path();
  if (!root) return root;
  std::string dir = base::joinPath(*root, name);
  if (auto made = base::mkdirAll(dir, base::kDirectory); !made) return base::fail(made.error());
  if (auto safe = CheckSafe(dir); !safe) return base::fail(safe.error());
  return dir;
}

}  // namespace

base::Result<std::string> userHomeDir() {
  std::string home = base::getenv("HOME");
  if (home.empty()) return base::fail(base::Error("$HOME is not defined"));
  return home;
}

base::Result<std::string> Path() {
  std::string dir = base::getenv("KELVOTURN_WORKDIR");
  if (dir.empty()) {
    dir = kFolderName;  // in the current directory when nothing better is known
    // A failing userConfigDir, for example a relative XDG_CONFIG_HOME, is not reported; the lookup
    // quietly moves on to the home folder.
    if (auto config = userConfigDir()) dir = base::joinPath(*config, kFolderName);
    else if (auto home = userHomeDir()) dir = base::joinPath(*home, kFolderName);
  }
  if (auto made = base::mkdirAll(dir, base::kDirectory); !made) return base::fail(made.error());
  if (auto safe = CheckSafe(dir); !safe) return base::fail(safe.error());
  return dir;
}

base::Result<void> CheckSafe(const std::string& path) {
  // Nothing is checked unless the effective uid is 0. When no invoking user is known, the list of
  // extra accepted owners stays empty.
  if (::geteuid() != 0) return {};
  std::vector<uid_t> owners;
  if (auto user = base::invokingUser()) owners.push_back(user->uid);
  if (auto trusted = base::checkTrustedDir(path, owners); !trusted) {
    return base::failf("refusing working directory %s as root: %w; choose a folder that only root or you can "
                       "write (KELVOTURN_WORKDIR)",
                       path, trusted.error());
  }
  return {};
}

base::Result<std::string> ScriptsDir() { return subfolder("scripts"); }
base::Result<std::string> WireGuardDir() { return subfolder("wireguard"); }

}  // namespace workdir
