/*
 * Reads environment variables and lets tests change them temporarily. ScopedEnv records each
 * variable's prior value (or its absence) the first time set() or unset() touches it. Its
 * destructor writes those values back, so every change made through the guard is undone.
 */
#include "base/env.h"

#include <algorithm>
#include <cstdlib>

namespace base {

std::string getenv(const std::string& name) { return lookupEnv(name).value_or(""); }

std::optional<std::string> lookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first touch is recorded. A second set() of the same name must not replace the saved
  // value with the one this guard already wrote.
  bool known = std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; });
  if (!known) saved_.emplace_back(name, lookupEnv(name));
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

ScopedEnv::~ScopedEnv() {
  // Restores in reverse order of first touch. Each name appears once in saved_, so each variable
  // is written back exactly once.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    // A nullopt means the variable was unset before the guard touched it, so it is removed again
    // rather than set to "".
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

}  // namespace base
