// A private session bus with gnome-keyring's Secret Service on it, unlocked with a known
// password, its files in a folder the caller gives: the credential store that a desktop
// session gives kelvo, for the lab's demo and for tests, never the user's own keyring.
// Both daemons are ended by their PIDs when the object goes. The bus is a socket file,
// so programs in the lab's network namespaces reach it too.
#pragma once

#include <memory>
#include <string>

#include "base/runner.h"

namespace lab {

class Keyring {
 public:
  static constexpr const char* kPassword = "kelvo-lab-keyring";

  // `dir` is an empty folder of ours that outlives the object.
  explicit Keyring(std::string dir);
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& busAddress() const { return address_; }
  // True when the bus names org.freedesktop.secrets as owned.
  bool serviceOnBus() const;
  // Ends the Secret Service but keeps the bus (a store that went away).
  void stopService();

 private:
  void start();
  void failWith(std::string message);
  void stop();

  std::string dir_;
  std::string address_;
  std::string error_;
  std::unique_ptr<base::Process> bus_;
  std::unique_ptr<base::Process> keyring_;
};

}  // namespace lab
