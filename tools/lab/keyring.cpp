/*
 * Starts a private dbus-daemon from a config written into dir_ and waits for its socket. It then
 * starts gnome-keyring-daemon with HOME, the XDG folders and the bus address all pointing into
 * dir_, and feeds the password on its standard input. start() waits until the bus reports
 * org.freedesktop.secrets as owned. Any failure records a message through failWith, which ends
 * both daemons, so ok() turns false. stop() ends the keyring before the bus it is registered on.
 */
#include "lab/keyring.h"

#include <sys/stat.h>

#include <csignal>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/strings.h"

extern char** environ;

namespace lab {

namespace {

// A null pointer is left alone, so ending a daemon that is already ended does nothing. SIGTERM
// goes to the whole process group, and the process is reaped before the pointer is dropped.
void end(std::unique_ptr<base::Process>& p) {
  if (!p) return;
  p->signalGroup(SIGTERM);
  p->wait();
  p.reset();
}

}  // namespace

Keyring::Keyring(std::string dir) : dir_(std::move(dir)) { start(); }

Keyring::~Keyring() { stop(); }

bool Keyring::serviceOnBus() const {
  auto r = base::systemRunner().run(
      {.program = "dbus-send",
       .args = {"--bus=" + address_, "--dest=org.freedesktop.DBus", "--print-reply", "/org/freedesktop/DBus",
                "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
       .timeout = std::chrono::seconds(5)});
  // NameHasOwner replies "boolean true" when the name has an owner. A timeout or a failing
  // dbus-send counts as not owned.
  return r.ok() && base::contains(r.output, "boolean true");
}

void Keyring::stopService() { end(keyring_); }

void Keyring::start() {
  std::string socket = base::joinPath(dir_, "bus");
  address_ = "unix:path=" + socket;
  std::string config = base::joinPath(dir_, "bus.conf");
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
  // The socket file appears once dbus-daemon listens. It is polled every 20 ms for up to 10 s.
  if (!base::pollUntil([&] { return base::exists(socket); }, std::chrono::seconds(10),
                       std::chrono::milliseconds(20))) {
    return failWith("dbus-daemon did not listen");
  }

  // After mkdirAll, the run folder is also chmod-ed to 0700, so the mode holds even when the
  // folder already existed.
  std::string run = base::joinPath(dir_, "run"), data = base::joinPath(dir_, "data");
  (void)base::mkdirAll(run, 0700);
  ::chmod(run.c_str(), 0700);
  (void)base::mkdirAll(data, 0700);
  // The caller's environment is copied without HOME, XDG_* and the session bus address. These are
  // then set to this keyring's own values.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (!base::hasPrefix(v, "HOME=") && !base::hasPrefix(v, "XDG_") && !base::hasPrefix(v, "DBUS_SESSION_BUS_ADDRESS=")) {
      env.push_back(v);
    }
  }
  env.push_back("HOME=" + dir_);
  env.push_back("XDG_DATA_HOME=" + data);
  env.push_back("XDG_RUNTIME_DIR=" + run);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
  // With --unlock the daemon reads its password from standard input, which is kPassword here.
  auto keyring = base::systemRunner().start(
      {.program = "gnome-keyring-daemon",
       .args = {"--foreground", "--unlock", "--components=secrets"},
       .env = env,
       .input = kPassword},
      {.stdio = base::Stdio::Pipe});
  if (!keyring) return failWith("gnome-keyring-daemon: " + keyring.error().message());
  keyring_ = std::move(*keyring);
  // Polled every 50 ms for up to 15 s. A keyring that never claims the name fails the whole
  // object.
  if (!base::pollUntil([&] { return serviceOnBus(); }, std::chrono::seconds(15), std::chrono::milliseconds(50))) {
    return failWith("gnome-keyring-daemon did not take org.freedesktop.secrets");
  }
}

// Records the first message and ends both daemons.
void Keyring::failWith(std::string message) {
  error_ = std::move(message);
  stop();
}

void Keyring::stop() {
  end(keyring_);
  end(bus_);
}

}  // namespace lab
