// A started program whose output (standard output and error together) is collected, for
// the tests that run the real program or the shell probe and read what they say.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/runner.h"
#include "base/strings.h"

namespace shelltest {

class Program {
 public:
  Program(const std::string& path, std::vector<std::string> args, std::vector<std::string> env) {
    auto p = base::runner().start({.program = path, .args = std::move(args), .env = std::move(env)}, {});
    if (!p) {
      output_ = p.error().message();
      return;
    }
    process_ = std::move(*p);
    ::fcntl(process_->outputFd(), F_SETFL, O_NONBLOCK);
  }
  explicit Program(std::unique_ptr<base::Process> process) : process_(std::move(process)) {
    ::fcntl(process_->outputFd(), F_SETFL, O_NONBLOCK);
  }
  ~Program() {
    if (process_) {
      process_->signalGroup(SIGKILL);
      process_->wait();
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return process_ != nullptr; }
  // The program alone, not its group: the web view's helper processes would end too.
  void signal(int sig) { ::kill(process_->pid(), sig); }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // Waits until the output holds `text`. Gives up at once when the output has ended: a
  // program that has said its last word will not say `text` any more.
  bool waitFor(const std::string& text, base::Duration limit = std::chrono::seconds(60)) {
    bool found = base::pollUntil([&] { return base::contains(read(), text) || ended_; }, limit,
                                 std::chrono::milliseconds(20));
    return found && base::contains(output_, text);
  }
  const std::string& read() {
    char buf[8192];
    while (process_ && !ended_) {
      ssize_t n = ::read(process_->outputFd(), buf, sizeof buf);
      if (n > 0) {
        output_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) ended_ = true;  // every writer has closed the pipe
      break;                      // or nothing more for now
    }
    return output_;
  }

 private:
  std::unique_ptr<base::Process> process_;
  std::string output_;
  bool ended_ = false;
};

}  // namespace shelltest
