// kelvo-wg: the engine as a userspace WireGuard daemon with the cross-platform command
// line ("kelvo-wg [-f|--foreground] IFNAME") and configuration socket
// (/var/run/wireguard/IFNAME.sock), so wg(8) drives it as it drives any userspace
// implementation. Addresses, MTU and routes are the caller's business.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/fd.h"
#include "base/format.h"
#include "wgengine/bind.h"
#include "wgengine/device.h"
#include "wgengine/tun.h"
#include "wgengine/uapi_server.h"

namespace {

constexpr int kDefaultMtu = 1420;
constexpr char kSocketDir[] = "/var/run/wireguard";

int usage() {
  std::fprintf(stderr, "Usage: kelvo-wg [-f/--foreground] INTERFACE-NAME\n");
  return 1;
}

wgengine::LogLevel levelFromEnv() {
  const char* v = std::getenv("LOG_LEVEL");
  std::string s = v ? v : "error";
  if (s == "verbose" || s == "debug") return wgengine::LogLevel::Verbose;
  if (s == "silent") return wgengine::LogLevel::Silent;
  return wgengine::LogLevel::Error;
}

// Runs the daemon; reports readiness (0) or failure (1) on `ready` when it holds one.
int run(const std::string& requested, base::UniqueFd ready) {
  auto report = [&](char status) {
    if (ready) {
      (void)base::writeAll(ready.get(), std::string_view(&status, 1));
      ready.reset();
    }
  };
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread inherits it; main waits below
  std::signal(SIGPIPE, SIG_IGN);

  auto tun = wgengine::createTun(requested, kDefaultMtu);
  if (!tun) {
    std::fprintf(stderr, "kelvo-wg: create TUN %s: %s\n", requested.c_str(), tun.error().message().c_str());
    report(1);
    return 1;
  }
  std::string name = (*tun)->name().value_or(requested);
  auto logger = std::make_shared<wgengine::Logger>(levelFromEnv(), base::sprintf("(%s) ", name));
  wgengine::DeviceOptions options;
  // Like any userspace implementation, the daemon ends when its interface is deleted.
  options.onTunFailure = [] { ::kill(::getpid(), SIGTERM); };
  wgengine::Device device(std::move(*tun), wgengine::createDefaultBind(), logger, options);
  if (auto r = device.up(); !r) {
    logger->errorf("bring device up: %v", r.error());
    report(1);
    return 1;
  }
  wgengine::UapiServer server(device);
  std::string socketPath = std::string(kSocketDir) + "/" + name + ".sock";
  if (auto r = server.listen(socketPath); !r) {
    logger->errorf("UAPI listen: %v", r.error());
    report(1);
    return 1;
  }
  logger->verbosef("%s %s started on %s", wgengine::kEngineName, wgengine::kEngineVersion, name);
  report(0);
  int sig = 0;
  sigwait(&signals, &sig);
  logger->verbosef("shutting down on signal %d", sig);
  server.stop();
  device.close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool foreground = false;
  std::string name;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-f" || a == "--foreground") {
      foreground = true;
    } else if (a == "--version") {
      std::printf("kelvo-wg %s (engine %s)\n", wgengine::kEngineVersion, wgengine::kEngineName);
      return 0;
    } else if (name.empty() && !a.empty() && a[0] != '-') {
      name = a;
    } else {
      return usage();
    }
  }
  if (name.empty()) return usage();
  if (std::getenv("WG_PROCESS_FOREGROUND") != nullptr && std::string(std::getenv("WG_PROCESS_FOREGROUND")) == "1") {
    foreground = true;
  }
  if (foreground) return run(name, base::UniqueFd());

  // Background: the child becomes the daemon; the parent exits once it is ready.
  auto pipe = base::makePipe();
  if (!pipe) {
    std::fprintf(stderr, "kelvo-wg: %s\n", pipe.error().message().c_str());
    return 1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("kelvo-wg: fork");
    return 1;
  }
  if (pid == 0) {
    pipe->read.reset();
    ::setsid();
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      if (std::getenv("LOG_LEVEL") == nullptr) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
    }
    return run(name, std::move(pipe->write));
  }
  pipe->write.reset();
  char status = 1;
  if (::read(pipe->read.get(), &status, 1) != 1) status = 1;
  return status == 0 ? 0 : 1;
}
