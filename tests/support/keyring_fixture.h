// A private session bus with gnome-keyring's Secret Service on it, unlocked with a known
// password, for tests of the credential store. While the object lives,
// DBUS_SESSION_BUS_ADDRESS names that bus; the keyring files live in a temporary folder,
// never in the user's own keyring (lab::Keyring).
//
//   testsupport::Keyring keyring;
//   ASSERT_TRUE(keyring.ok()) << keyring.error();
#pragma once

#include <string>

#include "base/env.h"
#include "base/files.h"
#include "base/runner.h"
#include "lab/keyring.h"

namespace testsupport {

class Keyring {
 public:
  static constexpr const char* kPassword = lab::Keyring::kPassword;

  Keyring() : ring_(dir_.path()) {
    if (ring_.ok()) env_.set("DBUS_SESSION_BUS_ADDRESS", ring_.busAddress());
  }
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  bool ok() const { return ring_.ok(); }
  const std::string& error() const { return ring_.error(); }
  const std::string& busAddress() const { return ring_.busAddress(); }
  bool serviceOnBus() const { return ring_.serviceOnBus(); }
  void stopService() { ring_.stopService(); }

 private:
  base::TempDir dir_;
  lab::Keyring ring_;
  base::ScopedEnv env_;
};

// What the Secret Service holds for service/account, asked through its own command-line
// tool (not our code); "<none>" when it holds nothing.
inline std::string lookupSecret(const std::string& service, const std::string& account) {
  auto r = base::systemRunner().run({.program = "secret-tool",
                                     .args = {"lookup", "service", service, "account", account},
                                     .timeout = std::chrono::seconds(10)});
  return r.ok() ? r.output : "<none>";
}

}  // namespace testsupport
