// Fixed macOS locations ("/Applications/WireGuard.app") are looked up through
// systemPath(), so that tests can place them under a temporary folder.
#pragma once

#include <string>
#include <string_view>

namespace osutil {

// The absolute path under the current system root ("" outside tests).
std::string systemPath(std::string_view absolutePath);

// Points systemPath() at `root` for the lifetime of the guard (tests).
class ScopedSystemRoot {
 public:
  explicit ScopedSystemRoot(std::string root);
  ~ScopedSystemRoot();
  ScopedSystemRoot(const ScopedSystemRoot&) = delete;
  ScopedSystemRoot& operator=(const ScopedSystemRoot&) = delete;

 private:
  std::string previous_;
};

}  // namespace osutil
