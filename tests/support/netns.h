// Running part of a test inside a network namespace: EnterNetns moves the calling thread
// into a namespace (and back when it goes), so that TUN devices and sockets the product
// creates in-process land there and never in the host's own network; ScopedNetns makes a
// fresh empty namespace "kelvo-t-<what>-<pid>-<n>" with loopback up, removed with the
// object even when the test fails.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/fd.h"
#include "base/runner.h"

namespace testsupport {

class EnterNetns {
 public:
  explicit EnterNetns(const std::string& ns) {
    home_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    base::UniqueFd fd(::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!home_ || !fd) return;
    struct stat target{};
    entered_ = ::fstat(fd.get(), &target) == 0 && ::setns(fd.get(), CLONE_NEWNET) == 0;
    // Proof that this thread really is in the namespace before anything is created.
    struct stat now{};
    entered_ = entered_ && ::stat("/proc/thread-self/ns/net", &now) == 0 && now.st_ino == target.st_ino &&
               now.st_dev == target.st_dev;
  }
  ~EnterNetns() {
    if (home_) (void)::setns(home_.get(), CLONE_NEWNET);
  }
  EnterNetns(const EnterNetns&) = delete;
  EnterNetns& operator=(const EnterNetns&) = delete;
  bool entered() const { return entered_; }

 private:
  base::UniqueFd home_;
  bool entered_ = false;
};

class ScopedNetns {
 public:
  explicit ScopedNetns(const std::string& what) {
    static int counter = 0;
    name_ = "kelvo-t-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (::geteuid() != 0) return;
    created_ = ip({"netns", "add", name_}).ok();
    ready_ = created_ && ip({"-n", name_, "link", "set", "lo", "up"}).ok();
  }
  ~ScopedNetns() {
    if (created_) (void)ip({"netns", "del", name_});
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + name_, ec);
  }
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

  const std::string& name() const { return name_; }
  bool ready() const { return ready_; }
  // `ip -n NAME args...`
  base::CommandResult in(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-n", name_});
    return ip(std::move(args));
  }

 private:
  static base::CommandResult ip(std::vector<std::string> args) {
    return base::systemRunner().run({.program = "/usr/bin/ip", .args = std::move(args)});
  }
  std::string name_;
  bool created_ = false, ready_ = false;
};

}  // namespace testsupport
