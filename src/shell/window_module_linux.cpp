// The program's side of the window module: where it may come from and how it is loaded.
// The program runs as root, so the module is taken from one fixed place beside the
// executable and only when no one but root or the invoking user can have written it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/user.h"
#include "shell/shell.h"
#include "shell/window_module.h"

namespace shell {

namespace {

constexpr const char* kModuleName = "libkelvo_window.so";

base::Result<std::string> executableDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::fail(base::errorf("cannot find the program's own path: %s", base::errnoText(errno)));
  return base::dirName(std::string_view(buf, static_cast<std::size_t>(n)));
}

// Opens the module file and checks the file it opened: a regular file owned by root, the
// invoking user or this process's user, writable by nobody else. The folder above it must
// pass the working directory's rule (base::checkTrustedDir). Loading goes through the open
// descriptor, so the file checked is the file loaded.
base::Result<const WindowModule*> loadModule() {
  auto dir = executableDir();
  if (!dir) return base::fail(dir.error());
  std::string path = base::joinPath(*dir, kModuleName);
  std::vector<uid_t> owners{::geteuid()};
  if (auto user = base::invokingUser()) owners.push_back(user->uid);
  if (auto trusted = base::checkTrustedDir(*dir, owners); !trusted) {
    return base::fail(base::errorf("refusing the window module %s: %w", path, trusted.error()));
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return base::fail(base::errorf("window module %s: %s", path, base::errnoText(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::errorf("window module %s: %s", path, base::errnoText(errno)));
  std::string refused;
  if (!S_ISREG(st.st_mode)) {
    refused = "is not a regular file";
  } else if (st.st_uid != 0 && std::find(owners.begin(), owners.end(), st.st_uid) == owners.end()) {
    refused = base::sprintf("is owned by uid %d, not by root or the user who started the program", st.st_uid);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refused = "is writable by group or others";
  }
  if (!refused.empty()) return base::fail(base::errorf("refusing the window module %s: it %s", path, refused));
  std::string byDescriptor = base::sprintf("/proc/self/fd/%d", fd.get());
  void* handle = ::dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return base::fail(base::errorf("window module %s: %s", path, why ? why : "cannot be loaded"));
  }
  // Kept for the life of the process: GTK cannot be unloaded.
  auto entry = reinterpret_cast<decltype(&kelvo_window_module)>(::dlsym(handle, KELVO_WINDOW_MODULE_ENTRY));
  const WindowModule* module = entry ? entry() : nullptr;
  if (module == nullptr || module->version != kWindowModuleVersion || module->layout != kWindowModuleLayout ||
      module->displayAvailable == nullptr || module->runDesktop == nullptr) {
    return base::fail(base::errorf("window module %s belongs to another build of the program", path));
  }
  return module;
}

// Loaded once; a refusal is remembered too.
const base::Result<const WindowModule*>& windowModule() {
  static const base::Result<const WindowModule*> module = loadModule();
  return module;
}

}  // namespace

bool displayAvailable() {
  if (base::getenv("DISPLAY").empty() && base::getenv("WAYLAND_DISPLAY").empty()) return false;
  const auto& module = windowModule();
  if (!module) {
    base::logf("shell: no window: %v", module.error());
    return false;
  }
  return (*module)->displayAvailable();
}

base::Result<void> runDesktop(const WindowOptions& window, const std::vector<Binding>& bindings, const Hooks& hooks,
                              const std::vector<Asset>& assets) {
  const auto& module = windowModule();
  if (!module) return base::fail(base::errorf("desktop shell: %w", module.error()));
  return (*module)->runDesktop(window, bindings, hooks, assets);
}

}  // namespace shell
