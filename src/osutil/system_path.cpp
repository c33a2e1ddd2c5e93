/*
 * Keeps one process-wide root prefix under a mutex, and systemPath prepends it. Each guard swaps
 * in its root and puts back the previous one when destroyed, so nested guards unwind in order.
 */
#include "osutil/system_path.h"

#include <mutex>
#include <utility>

namespace osutil {

namespace {
std::mutex rootMu;
std::string systemRoot;  // guarded by rootMu
}  // namespace

std::string systemPath(std::string_view absolutePath) {
  std::lock_guard lock(rootMu);
  return systemRoot + std::string(absolutePath);
}

ScopedSystemRoot::ScopedSystemRoot(std::string root) {
  std::lock_guard lock(rootMu);
  previous_ = std::exchange(systemRoot, std::move(root));
}

ScopedSystemRoot::~ScopedSystemRoot() {
  std::lock_guard lock(rootMu);
  systemRoot = std::move(previous_);
}

}  // namespace osutil
