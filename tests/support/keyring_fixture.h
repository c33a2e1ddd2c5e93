// A private session bus with gnome-keyring's Secret Service on it, unlocked with a known
// password, for tests of the credential store. While the object lives,
// DBUS_SESSION_BUS_ADDRESS names that bus; the keyring files live in a temporary folder,
// never in the user's own keyring. Both daemons are ended by their PIDs.
//
//   testsupport::Keyring keyring;
//   ASSERT_TRUE(keyring.ok()) << keyring.error();
#pragma once

#include <csignal>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "base/clock.h"
#include "base/env.h"
#include "base/files.h"
#include "base/runner.h"
#include "base/strings.h"

extern char** environ;

namespace testsupport {

class Keyring {
 public:
  static constexpr const char* kPassword = "kelvo-test-keyring";

  Keyring() { start(); }
  ~Keyring() { stop(); }
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& busAddress() const { return address_; }
  // True when the bus names org.freedesktop.secrets as owned.
  bool serviceOnBus() const {
    auto r = base::systemRunner().run(
        {.program = "dbus-send",
         .args = {"--bus=" + address_, "--dest=org.freedesktop.DBus", "--print-reply", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
         .timeout = std::chrono::seconds(5)});
    return r.ok() && base::contains(r.output, "boolean true");
  }
  // Ends the Secret Service but keeps the bus (a store that went away).
  void stopService() { end(keyring_); }

 private:
  void start() {
    std::string socket = dir_.file("bus");
    address_ = "unix:path=" + socket;
    std::string config = dir_.file("bus.conf");
    // No service folders: nothing is started on demand, so only our daemon serves.
    std::string xml =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n  <type>session</type>\n  <listen>" + address_ + "</listen>\n"
        "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    if (auto r = base::writeFileAtomic(config, xml, base::kPublicFile); !r) return failWith(r.error().message());
    auto bus = base::systemRunner().start({.program = "dbus-daemon", .args = {"--config-file=" + config, "--nofork"}},
                                          {.stdio = base::Stdio::Null});
    if (!bus) return failWith("dbus-daemon: " + bus.error().message());
    bus_ = std::move(*bus);
    if (!base::pollUntil([&] { return base::exists(socket); }, std::chrono::seconds(10),
                         std::chrono::milliseconds(20))) {
      return failWith("dbus-daemon did not listen");
    }

    std::string run = dir_.file("run"), data = dir_.file("data");
    (void)base::mkdirAll(run, 0700);
    ::chmod(run.c_str(), 0700);
    (void)base::mkdirAll(data, 0700);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      if (!base::hasPrefix(v, "HOME=") && !base::hasPrefix(v, "XDG_") && !base::hasPrefix(v, "DBUS_SESSION_BUS_ADDRESS=")) {
        env.push_back(v);
      }
    }
    env.push_back("HOME=" + dir_.path());
    env.push_back("XDG_DATA_HOME=" + data);
    env.push_back("XDG_RUNTIME_DIR=" + run);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    auto keyring = base::systemRunner().start(
        {.program = "gnome-keyring-daemon",
         .args = {"--foreground", "--unlock", "--components=secrets"},
         .env = env,
         .input = kPassword},
        {.stdio = base::Stdio::Pipe});
    if (!keyring) return failWith("gnome-keyring-daemon: " + keyring.error().message());
    keyring_ = std::move(*keyring);
    if (!base::pollUntil([&] { return serviceOnBus(); }, std::chrono::seconds(15), std::chrono::milliseconds(50))) {
      return failWith("gnome-keyring-daemon did not take org.freedesktop.secrets");
    }
    env_.set("DBUS_SESSION_BUS_ADDRESS", address_);
  }

  void failWith(std::string message) {
    error_ = std::move(message);
    stop();
  }

  static void end(std::unique_ptr<base::Process>& p) {
    if (!p) return;
    p->signalGroup(SIGTERM);
    p->wait();
    p.reset();
  }

  void stop() {
    end(keyring_);
    end(bus_);
  }

  base::TempDir dir_;
  std::string address_;
  std::string error_;
  std::unique_ptr<base::Process> bus_;
  std::unique_ptr<base::Process> keyring_;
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
