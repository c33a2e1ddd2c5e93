#include "base/runner.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include "base/clock.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/scope_guard.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/tool_deadline.h"

extern char** environ;

namespace base {

namespace {

#ifndef __APPLE__
// Tools that exist only on macOS, or whose Linux namesakes take other arguments.
bool isMacOSTool(const std::string& program) {
  static const char* names[] = {"route", "ifconfig", "netstat", "networksetup", "ipconfig", "sw_vers",
                                "osascript", "sudo", "scutil", "open", "launchctl"};
  std::string base = baseName(program);
  for (const char* n : names) {
    if (base == n) {
      // Bare names and the macOS system paths; a path into the stand-in folder itself is fine.
      return program.find('/') == std::string::npos || hasPrefix(program, "/usr/") || hasPrefix(program, "/sbin/") ||
             hasPrefix(program, "/bin/");
    }
  }
  return false;
}
#endif

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Error notFound(const std::string& name) {
  return Error::withRecord(SysError{ENOENT}, "exec: " + quote(name) + ": executable file not found in $PATH");
}

ExitStatus decode(int status) {
  ExitStatus st;
  if (WIFEXITED(status)) st.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) {
    st.signal = WTERMSIG(status);
    st.code = -1;
  }
  return st;
}

bool isSecretEntry(std::string_view entry) {
  for (const char* name : kChildSecretVariables) {
    std::string_view n(name);
    if (entry.size() > n.size() && entry.substr(0, n.size()) == n && entry[n.size()] == '=') return true;
  }
  return false;
}

// The child's side of a spawn as another user, between fork and exec: only
// async-signal-safe calls. A failure is reported as an errno through `report`.
[[noreturn]] void becomeUserAndExec(const Command& cmd, const char* path, char* const* argv, char* const* envp,
                                    const std::vector<gid_t>& groups, int outFd, int inFd, bool devNull,
                                    bool newSession, int report) {
  auto die = [&](int e) {
    while (::write(report, &e, sizeof e) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  sigset_t none;
  sigemptyset(&none);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for KILL and STOP
  }
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (newSession ? ::setsid() < 0 : ::setpgid(0, 0) != 0) die(errno);
  if (devNull) {
    int nul = ::open("/dev/null", O_RDWR);
    if (nul < 0) die(errno);
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(nul, fd) < 0) die(errno);
    }
  } else {
    if (inFd >= 0 && ::dup2(inFd, 0) < 0) die(errno);
    if (outFd >= 0 && ::dup2(outFd, 1) < 0) die(errno);
    if (outFd >= 0 && cmd.outputOnly) {
      int nul = ::open("/dev/null", O_WRONLY);
      if (nul < 0 || ::dup2(nul, 2) < 0) die(errno);
    } else if (outFd >= 0 && ::dup2(outFd, 2) < 0) {
      die(errno);
    }
  }
  // Groups first, then the group, then the user: after setuid nothing else may change.
#ifdef __APPLE__
  if (::setgroups(static_cast<int>(groups.size()), groups.data()) != 0) die(errno);
#else
  if (::setgroups(groups.size(), groups.data()) != 0) die(errno);
#endif
  if (::setgid(cmd.user->gid) != 0) die(errno);
  if (::setuid(cmd.user->uid) != 0) die(errno);
  if (::setuid(0) == 0) die(EPERM);  // the drop must not be undoable
  if (!cmd.dir.empty() && ::chdir(cmd.dir.c_str()) != 0) die(errno);
  ::execve(path, argv, envp);
  die(errno);
  ::_exit(127);
}


class SystemProcess final : public Process {
 public:
  SystemProcess(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
  ~SystemProcess() override {
    fd_.reset();
    std::lock_guard lock(mu_);
    if (!reaped_) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    }
  }
  pid_t pid() const override { return pid_; }
  int outputFd() const override { return fd_.get(); }
  ExitStatus wait() override {
    std::lock_guard lock(mu_);
    if (!reaped_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = decode(status);
      reaped_ = true;
    }
    return status_;
  }
  bool signalGroup(int sig) override {
    {
      std::unique_lock lock(mu_, std::try_to_lock);
      if (lock.owns_lock() && reaped_) return false;
    }
    return ::kill(-pid_, sig) == 0 || ::kill(pid_, sig) == 0;
  }

 private:
  pid_t pid_;
  UniqueFd fd_;
  std::mutex mu_;
  bool reaped_ = false;
  ExitStatus status_;
};

// fork and exec with the user's credentials (posix_spawn cannot change them). The child
// reports a failure before exec through a close-on-exec pipe.
Result<pid_t> spawnAsUser(const Command& cmd, const std::string& path, char* const* argv, char* const* envp,
                          int outFd, int inFd, bool devNull, bool newSession) {
  if (::geteuid() != 0) {
    return fail(Error::withRecord(SysError{EPERM}, "fork/exec " + path + ": running as another user needs root"));
  }
  std::vector<gid_t> groups = cmd.user->groups;
  if (groups.empty()) groups.push_back(cmd.user->gid);
  auto report = makePipe();
  if (!report) return fail(report.error());
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    return fail(Error::withRecord(SysError{e}, "fork/exec " + path + ": " + errnoText(e)));
  }
  if (pid == 0) {
    report->read.reset();
    becomeUserAndExec(cmd, path.c_str(), argv, envp, groups, outFd, inFd, devNull, newSession, report->write.get());
  }
  report->write.reset();
  int childErrno = 0;
  ssize_t n;
  while ((n = ::read(report->read.get(), &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  report->read.reset();
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(Error::withRecord(SysError{childErrno}, "fork/exec " + path + ": " + errnoText(childErrno)));
  }
  return pid;
}

// The child's standard streams: the ends it gets of our pipes, or /dev/null for all three.
struct ChildStdio {
  int out = -1;  // standard output, and standard error unless cmd.outputOnly; -1 inherits
  int in = -1;   // standard input; -1 inherits
  bool devNull = false;
};

Error spawnError(const std::string& path, int code) {
  return Error::withRecord(SysError{code}, "fork/exec " + path + ": " + errnoText(code));
}

// Spawns the program in a new process group (or session) with default signal handling.
Result<pid_t> spawn(const Command& cmd, const std::string& path, const ChildStdio& stdio, bool newSession) {
  std::vector<std::string> envs = childEnvironment(cmd);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (cmd.user) {
    return spawnAsUser(cmd, path, argv.data(), envp.data(), stdio.out, stdio.in, stdio.devNull, newSession);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return fail(spawnError(path, rc));
  ScopeGuard destroyActions([&] { posix_spawn_file_actions_destroy(&actions); });
  if (int rc = posix_spawnattr_init(&attr); rc != 0) return fail(spawnError(path, rc));
  ScopeGuard destroyAttr([&] { posix_spawnattr_destroy(&attr); });
  // The first failing step is the one reported; the later ones are not tried.
  int failed = 0;
  auto check = [&](auto step) {
    if (failed == 0) failed = step();
  };
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    check([&] { return posix_spawnattr_setpgroup(&attr, 0); });
  }
  check([&] { return posix_spawnattr_setflags(&attr, flags); });
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  check([&] { return posix_spawnattr_setsigmask(&attr, &none); });
  check([&] { return posix_spawnattr_setsigdefault(&attr, &all); });
  auto openDevNull = [&](int fd, int mode) {
    check([&] { return posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", mode, 0); });
  };
  auto dupTo = [&](int from, int to) { check([&] { return posix_spawn_file_actions_adddup2(&actions, from, to); }); };
  if (stdio.devNull) {
    openDevNull(0, O_RDONLY);
    openDevNull(1, O_WRONLY);
    openDevNull(2, O_WRONLY);
  } else {
    if (stdio.in >= 0) dupTo(stdio.in, 0);
    if (stdio.out >= 0) {
      dupTo(stdio.out, 1);
      if (cmd.outputOnly) openDevNull(2, O_WRONLY);
      else dupTo(stdio.out, 2);
    }
  }
  if (!cmd.dir.empty()) check([&] { return posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str()); });
  if (failed != 0) return fail(spawnError(path, failed));

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return fail(spawnError(path, rc));
  return pid;
}

// A started child: its pid, our end of its output pipe (when piped) and of its input pipe
// (when it has input to read).
struct Spawned {
  pid_t pid = -1;
  UniqueFd output;
  UniqueFd input;
};

// The one way both run and start begin a child: the pipes, the spawn, our ends kept.
Result<Spawned> startChild(const Command& cmd, Stdio stdio, bool feed, bool newSession) {
  auto path = lookPath(cmd.program);
  if (!path) return fail(path.error());
  Pipe out, in;
  if (stdio == Stdio::Pipe) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    out = std::move(*p);
  }
  if (feed) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    in = std::move(*p);
  }
  auto pid = spawn(cmd, *path, {.out = out.write.get(), .in = in.read.get(), .devNull = stdio == Stdio::Null},
                   newSession);
  if (!pid) return fail(pid.error());
  return Spawned{.pid = *pid, .output = std::move(out.read), .input = std::move(in.write)};
}

// Small inputs only (scripts, UAPI text, a password); a reader that stops early ends the
// feeding (EPIPE), as does any other failure: the child's exit tells the rest.
void feedInput(UniqueFd input, std::string_view text) { (void)writeAll(input.get(), text); }

class SystemRunner final : public Runner {
 public:
  CommandResult run(const Command& cmd) override {
    CommandResult res;
    bool feed = !cmd.input.empty();
    auto child = startChild(cmd, Stdio::Pipe, feed, false);
    if (!child) {
      res.error = child.error();
      return res;
    }
    if (feed) feedInput(std::move(child->input), cmd.input);
    int outFd = child->output.get();
    pid_t pid = child->pid;
    // Real time on purpose: a child process runs in real time whatever the clock seam says.
    auto deadline = cmd.timeout ? std::optional(std::chrono::steady_clock::now() + *cmd.timeout) : std::nullopt;
    bool killed = false;
    char buf[65536];
    for (;;) {
      int waitMs = -1;
      if (deadline && !killed) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        waitMs = left.count() < 0 ? 0 : static_cast<int>(left.count());
      }
      pollfd p{outFd, POLLIN, 0};
      int pr = ::poll(&p, 1, waitMs);
      if (pr < 0 && errno == EINTR) continue;
      if (pr == 0) {
        ::kill(-pid, SIGKILL);
        killed = true;
        continue;
      }
      ssize_t n = ::read(outFd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      res.output.append(buf, static_cast<std::size_t>(n));
    }
    child->output.reset();
    int status = 0;
    bool reaped = false;
    // A program may close its output and still not end: the deadline holds until it exits.
    while (deadline && !killed) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        reaped = true;
        break;
      }
      if (done < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= *deadline) {
        ::kill(-pid, SIGKILL);
        killed = true;
        break;
      }
      ::usleep(2000);
    }
    while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    res.status = decode(status);
    if (killed && res.status.signal == SIGKILL) res.error = deadlineError(*cmd.timeout, res.status);
    else if (!res.status.ok()) res.error = exitError(res.status);
    return res;
  }

  Result<std::unique_ptr<Process>> start(const Command& cmd, const StartOptions& opts) override {
    bool feed = !cmd.input.empty() && opts.stdio != Stdio::Null;
    auto child = startChild(cmd, opts.stdio, feed, opts.newSession);
    if (!child) return fail(child.error());
    if (feed) feedInput(std::move(child->input), cmd.input);
    return std::unique_ptr<Process>(new SystemProcess(child->pid, std::move(child->output)));
  }
};

SystemRunner systemRunnerInstance;
std::atomic<Runner*> currentRunner{&systemRunnerInstance};

}  // namespace

std::string Command::display() const {
  std::string out = program;
  for (const auto& a : args) out += " " + a;
  return out;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGPIPE: return "broken pipe";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    default: return "signal " + std::to_string(sig);
  }
}

Duration toolDeadline(const std::string& program) {
  return baseName(program) == "osascript" ? kPromptDeadline : kToolDeadline;
}

Error deadlineError(Duration after, const ExitStatus& st) {
  return Error::withRecord(st, sprintf("no answer within %v: %s", after, exitError(st).message()));
}

Error exitError(const ExitStatus& st) {
  if (st.signal != 0) return Error::withRecord(st, "signal: " + signalName(st.signal));
  return Error::withRecord(st, "exit status " + std::to_string(st.code));
}

Result<std::string> lookPath(const std::string& name) {
#ifndef __APPLE__
  if (isMacOSTool(name)) {
    const char* dir = std::getenv("KELVO_MACOS_TOOLS");
    if (dir && *dir) {
      std::string p = joinPath(dir, baseName(name));
      if (isExecutableFile(p)) return p;
    }
    return fail(notFound(name));
  }
#endif
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return fail(Error::withRecord(SysError{ENOENT}, "exec: " + quote(name) + ": " +
                                                        (exists(name) ? "permission denied" : "no such file or directory")));
  }
  for (const auto& dir : searchPath()) {
    std::string p = joinPath(dir, name);
    if (isExecutableFile(p)) return p;
  }
  return fail(notFound(name));
}

std::vector<std::string> searchPath() {
  std::string path = getenv("PATH");
  std::vector<std::string> out;
  if (::geteuid() != 0) {
    for (const auto& dir : split(path, ":")) out.push_back(dir.empty() ? "." : dir);
    return out;
  }
  // Root's environment comes from root or sudo (which sets its secure_path); what must
  // never count is a folder relative to wherever root happens to stand, or one that
  // someone other than root and the invoking user can write.
  if (path.empty()) path = kSystemSearchPath;
  std::vector<uid_t> owners;
  if (auto user = invokingUser()) owners.push_back(user->uid);
  for (const auto& dir : split(path, ":")) {
    if (dir.empty() || dir.front() != '/') continue;
    if (!checkTrustedDir(dir, owners)) continue;
    out.push_back(dir);
  }
  return out;
}

std::vector<std::string> childEnvironment(const Command& cmd) {
  std::vector<std::string> out;
  if (cmd.env) {
    out = *cmd.env;
  } else {
    for (char** e = environ; *e; ++e) out.emplace_back(*e);
  }
  if (!cmd.passSecrets) std::erase_if(out, [](const std::string& e) { return isSecretEntry(e); });
  return out;
}

Runner& runner() { return *currentRunner.load(); }
Runner& systemRunner() { return systemRunnerInstance; }

ScopedRunner::ScopedRunner(Runner& r) : previous_(currentRunner.exchange(&r)) {}
ScopedRunner::~ScopedRunner() { currentRunner.store(previous_); }

}  // namespace base
