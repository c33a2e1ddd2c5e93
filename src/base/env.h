// Environment variables: Go's os.Getenv (unset reads as empty), and a guard that sets or
// unsets variables for a test and puts every one it touched back afterwards.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace base {

// The variable's value, or "" when it is unset.
std::string getenv(const std::string& name);
// The variable's value, or nullopt when it is unset (set-but-empty is "").
std::optional<std::string> lookupEnv(const std::string& name);

// Not thread-safe: use only while no other thread reads the environment.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace base
