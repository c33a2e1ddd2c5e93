// The one way the program runs other programs: an argument vector, no shell, standard
// output and error together. Tests substitute a scripted runner that records every vector
// (tests/support/fake_runner.h).
//
// On Linux the macOS network tools (route, ifconfig, netstat, networksetup, ipconfig,
// sw_vers, osascript, sudo) resolve only inside the folder named by KELVO_MACOS_TOOLS,
// where our stand-ins live; the host's own tools of those names are never run.
//
// As root, bare names are looked up only in the absolute folders of PATH that root can
// trust (checkTrustedDir: owned by root or the invoking user, writable by nobody else);
// with no PATH, on the system's own folders (kSystemSearchPath). Children never see the
// program's secrets (kChildSecretVariables).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/error.h"
#include "base/time_types.h"
#include "base/user.h"

namespace base {

inline constexpr const char* kSystemSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Tokens the program itself reads from its environment; removed from every child's.
inline constexpr const char* kChildSecretVariables[] = {"KELVO_BRIDGE_TOKEN", "KELVOTURN_BEARER",
                                                        "DESKTOP_UPDATE_BEARER"};

struct Command {
  std::string program;             // looked up on the search path unless it holds a "/"
  std::vector<std::string> args;   // without the program name
  std::string dir;                 // working directory; empty: inherit
  std::optional<std::vector<std::string>> env;  // "KEY=VALUE" entries; nullopt: inherit
  std::optional<Duration> timeout;  // the process group is killed after this long
  std::string input;               // written to standard input (then closed), by run() and start()
  // Runs the program as this user (its uid, gid and supplementary groups); root only.
  std::optional<UserIdentity> user;
  // Hands the secrets of kChildSecretVariables on: only for this program's own elevated copy.
  bool passSecrets = false;
  // The output is standard output alone; standard error goes to /dev/null (for a value a
  // program prints, where a warning on standard error must not become part of it).
  bool outputOnly = false;

  std::string display() const;     // "program arg1 arg2" for tests and messages
};

struct ExitStatus {
  int code = 0;    // exit code when the process exited
  int signal = 0;  // the signal that ended it, else 0
  bool ok() const { return code == 0 && signal == 0; }
};

// Go's texts: "exit status 1", "signal: killed".
Error exitError(const ExitStatus& st);
// Go's name of a signal: "interrupt", "terminated", "killed"; "signal 42" when unnamed.
std::string signalName(int sig);

struct CommandResult {
  std::string output;           // standard output and error together
  std::optional<Error> error;   // set when the program could not run or did not exit 0
  ExitStatus status;
  bool ok() const { return !error; }
};

enum class Stdio { Pipe, Inherit, Null };

struct StartOptions {
  Stdio stdio = Stdio::Pipe;  // Pipe: output and error into one pipe read by outputFd()
  bool newSession = false;    // setsid (survives our exit); otherwise a new process group
};

// A started program. Owned: the destructor does not kill it, but reaps it if wait() was
// never called and it has ended.
class Process {
 public:
  virtual ~Process() = default;
  virtual pid_t pid() const = 0;
  virtual int outputFd() const = 0;  // -1 unless started with Stdio::Pipe
  virtual ExitStatus wait() = 0;     // blocks until the program ends; idempotent
  virtual bool signalGroup(int sig) = 0;  // the whole process group
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual CommandResult run(const Command& cmd) = 0;
  virtual Result<std::unique_ptr<Process>> start(const Command& cmd, const StartOptions& opts) = 0;
};

Runner& runner();
Runner& systemRunner();

// Finds a program as the runner would: absolute or relative paths as given, bare names
// on the search path, macOS tools in the stand-in folder on Linux.
Result<std::string> lookPath(const std::string& name);
// The folders bare names are looked up in (see the top of this file); an empty entry of
// PATH is the current folder, except as root.
std::vector<std::string> searchPath();
// The environment a child gets: `env`, or this process's when nullopt, without the
// secrets unless `passSecrets`.
std::vector<std::string> childEnvironment(const Command& cmd);

class ScopedRunner {
 public:
  explicit ScopedRunner(Runner& r);
  ~ScopedRunner();
  ScopedRunner(const ScopedRunner&) = delete;
  ScopedRunner& operator=(const ScopedRunner&) = delete;

 private:
  Runner* previous_;
};

}  // namespace base
