// A private X server for window tests: Xvfb picks a free display number itself
// (-displayfd) and is ended by its process group when the object goes.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <unistd.h>

#include "base/clock.h"
#include "base/runner.h"
#include "base/strings.h"

namespace shelltest {

class Xvfb {
 public:
  Xvfb() {
    auto started = base::runner().start(
        {.program = "Xvfb", .args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}}, {});
    if (!started) {
      error_ = started.error().message();
      return;
    }
    process_ = std::move(*started);
    std::string out;
    ::fcntl(process_->outputFd(), F_SETFL, O_NONBLOCK);
    base::pollUntil(
        [&] {
          char buf[256];
          ssize_t n = ::read(process_->outputFd(), buf, sizeof buf);
          if (n < 0) return errno != EAGAIN && errno != EINTR;
          if (n == 0) return true;  // Xvfb ended
          out.append(buf, static_cast<std::size_t>(n));
          for (const auto& line : base::splitLines(out)) {
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos &&
                base::hasSuffix(out, "\n")) {
              display_ = ":" + line;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(1));
    if (display_.empty()) error_ = "Xvfb reported no display: " + out;
  }
  ~Xvfb() {
    if (process_) {
      process_->signalGroup(SIGTERM);
      process_->wait();
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }

  // This process's environment with the display set and the desktop's extras quiet.
  std::vector<std::string> environment(const std::string& dataDir) const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (!base::hasPrefix(kv, "DISPLAY=") && !base::hasPrefix(kv, "WAYLAND_DISPLAY=") &&
          !base::hasPrefix(kv, "DBUS_SESSION_BUS_ADDRESS=")) {
        env.push_back(kv);
      }
    }
    env.push_back("DISPLAY=" + display_);
    env.push_back("NO_AT_BRIDGE=1");  // no accessibility bus
    env.push_back("XDG_DATA_HOME=" + dataDir);
    env.push_back("XDG_CACHE_HOME=" + dataDir);
    // A session bus that is not there: without it GLib would autolaunch one through X11,
    // with an accessibility bus behind it, and both would outlive the test.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + dataDir + "/no-session-bus");
    return env;
  }

 private:
  std::unique_ptr<base::Process> process_;
  std::string display_;
  std::string error_;
};

}  // namespace shelltest
