// Runs the headless bridge in this process for a test: captures the first line of
// standard output (the page's address) and quits the run at the end.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/strings.h"
#include "shell/shell.h"

namespace shelltest {

using namespace std::chrono_literals;

// The constructor returns only once the first stdout line has been read and the startup hook has
// run, or once the run has already ended, so the accessors are filled in by then; the destructor
// stops the run.
class HeadlessRun {
 public:
  HeadlessRun(shell::HeadlessOptions options, std::vector<shell::Binding> bindings, shell::Hooks hooks,
              std::vector<shell::Asset> assets)
      : bindings_(std::move(bindings)), assets_(std::move(assets)) {
    hooks_ = hooks;
    // The startup hook is wrapped so that it records the context first, which stop() needs for
    // quit(), and then runs the caller's own hook.
    hooks_.startup = [this, user = hooks.startup](shell::Context& c) {
      ctx_ = &c;
      if (user) user(c);
    };
    // Output still pending is flushed, and stdout is saved before it is pointed at the pipe, so
    // only the run's own output is captured and the real stdout can be restored afterwards.
    std::fflush(stdout);
    int saved = ::dup(STDOUT_FILENO);
    int fds[2];
    // If the pipe cannot be made, no thread starts: the accessors stay empty and stop() reports
    // "did not run".
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    thread_ = std::thread([this, options] {
      auto r = shell::runHeadless(options, bindings_, hooks_, assets_);
      std::lock_guard lock(mu_);
      result_ = std::move(r);
      done_ = true;
    });
    std::string out;
    base::pollUntil(
        [&] {
          char buf[512];
          ssize_t n;
          while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
          // Reading stops at the first newline, or when the run ends early, for example on a bad
          // listen address; the read end is non-blocking, so the loop never hangs on read.
          return out.find('\n') != std::string::npos || done();
        },
        10s, 5ms);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fds[0]);
    // The line splits at /#token=: the part before it is the base URL, skipping the 8 characters
    // of that marker gives the token, and the port is whatever follows the last colon of the base.
    firstLine_ = out.substr(0, out.find('\n'));
    auto hash = firstLine_.find("/#token=");
    if (hash != std::string::npos) {
      base_ = firstLine_.substr(0, hash);
      token_ = firstLine_.substr(hash + 8);
      port_ = std::stoi(base_.substr(base_.rfind(':') + 1));
    }
    // The startup hook runs right after the address is printed.
    base::pollUntil([&] { return ctx_ != nullptr || done(); }, 10s, 1ms);
  }

  ~HeadlessRun() { base::ignore(stop(), "a test that checks the run calls stop() itself"); }

  // Quits (when still running) and returns the run's result.
  base::Result<void> stop() {
    if (thread_.joinable()) {
      // quit() is sent only to a context that exists and a run that has not ended; the thread is
      // joined either way.
      if (ctx_ != nullptr && !done()) ctx_.load()->quit();
      thread_.join();
    }
    std::lock_guard lock(mu_);
    return result_.value_or(base::fail(base::Error("did not run")));
  }

  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  shell::Context& ctx() { return *ctx_.load(); }
  const std::string& firstLine() const { return firstLine_; }
  const std::string& baseURL() const { return base_; }
  const std::string& token() const { return token_; }
  int port() const { return port_; }

 private:
  std::vector<shell::Binding> bindings_;
  std::vector<shell::Asset> assets_;
  shell::Hooks hooks_;
  std::atomic<shell::Context*> ctx_{nullptr};
  std::thread thread_;
  std::mutex mu_;
  bool done_ = false;
  std::optional<base::Result<void>> result_;
  std::string firstLine_, base_, token_;
  int port_ = 0;
};

}  // namespace shelltest
