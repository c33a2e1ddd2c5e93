// The checked start: the launch resolved, the client's digest checked before it may run,
// the relay peer pinned, then the child and its two tasks (the pump and the exit waiter).
#include "freeturn/manager.h"
#include "freeturn/manager_internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "freeturn/launch.h"
#include "freeturn/provision.h"

namespace freeturn {

namespace {

// A non-empty regular file, without changing anything (the first argument of a custom
// launch line may be any program of the user's).
base::Result<void> checkRunnable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return base::fail(base::sysError("stat", path, errno));
  if (st.st_size == 0) return base::failf("%s is empty", path);
  return {};
}

bool samePath(const std::string& a, const std::string& b) { return base::cleanPath(a) == base::cleanPath(b); }

}  // namespace

base::Result<void> ensureExecutable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return base::fail(base::sysError("stat", path, errno));
  if (st.st_size == 0) return base::failf("%s is empty", path);
  // Never through a link or a second name planted in the client's place.
  return base::chmodRegularFile(path, base::kExecutable);
}

base::Result<void> Manager::Start(const config::KelvoTurnConfig& cfg) {
  std::uint64_t gen;
  {
    std::lock_guard lock(mu);
    if (running || startInFlight_) return {};
    state = ProxyState::Starting;
    lastError = "";
    startInFlight_ = true;
    gen = stopGen_;
  }
  joinFinishedTasks();
  auto result = [&]() -> base::Result<void> {
    auto launch = ResolveLaunch(cfg);
    if (!launch) {
      setError(launch.error());
      return base::fail(launch.error());
    }

    // An unchecked client is never run, nor made executable.
    auto verified = checkRunnable(launch->clientPath);
    if (verified) verified = VerifyClient(launch->clientPath);
    if (!verified) {
      base::Error err = base::errorf("client binary: %w", verified.error());
      setError(err);
      return base::fail(err);
    }
    const std::string& first = launch->args.front();
    // The mode is changed only on our own client file; any other first argument is only
    // checked, so a launch line can never make this (root) process chmod other files.
    auto usable = samePath(first, launch->clientPath) ? ensureExecutable(first) : checkRunnable(first);
    if (!usable) {
      if (auto fallback = ensureExecutable(launch->clientPath); !fallback) {
        base::Error err = base::errorf("client binary: %w", usable.error());
        setError(err);
        return base::fail(err);
      }
    }

    appendLog(base::sprintf("elevated=%v os=%s", ::geteuid() == 0, kOS));
    launch->pipeRoutes = false;
    appendLog("macOS: free-turn client launched directly; host routes are pinned natively, routes-script pipe "
              "disabled");
    appendLog(base::sprintf("launch shell=%s pipe_routes=%v native_pins=%v workdir=%s transport_in_cmdline=%v",
                            prefs::toString(launch->shellMode), false, true, launch->workDir,
                            base::contains(launch->display, "-transport")));
    appendLog(base::sprintf("resolved: %s", launch->display));

    {
      std::lock_guard lock(mu);
      listenAddr = launch->listen;
      clientPath = launch->clientPath;
      routesReady = false;
      nativePins = true;
      dtlsOK = false;
    }
    pins.SnapshotGateway();
    pins.pinPeerHost(launch->peer);
    bool follow;
    {
      std::lock_guard lock(mu);
      follow = followGateway_;
    }
    if (follow) pins.StartGatewayWatch();

    base::Command command = LaunchCommand(*launch);
    std::string shellName = launch->shellMode == prefs::LaunchShell::Direct ? "" : command.program;

    auto child = base::runner().start(command, base::StartOptions{base::Stdio::Pipe, false});
    if (!child) {
      base::Error err = shellName.empty() ? base::errorf("start Kelvo Vodo tunnel: %w", child.error())
                                          : base::errorf("start Kelvo Vodo tunnel (%s -c): %w", shellName, child.error());
      setError(err);
      return base::fail(err);
    }
    std::shared_ptr<base::Process> proc(std::move(*child));
    markRunning(proc, gen);
    if (shellName.empty()) {
      appendLog(base::sprintf("started Kelvo Vodo tunnel (direct, no routes) (%s)", kOS));
    } else {
      appendLog(base::sprintf("started Kelvo Vodo tunnel (%s -c, pipe_routes=%v) (%s)", shellName, false, kOS));
    }

    auto tasks = std::make_unique<ChildTasks>();
    tasks->proc = proc;
    if (auto wake = base::WakeEvent::make()) tasks->wake = std::move(*wake);
    std::stop_source pumpDone;
    ChildTasks* t = tasks.get();
    tasks->pumpTask = std::jthread([this, t, pumpDone](std::stop_token stop) {
      pump(t->proc, t->wake, stop, pumpDone);
      t->pumpFinished = true;
    });
    tasks->waitTask = std::jthread([this, t, token = pumpDone.get_token()] {
      wait(t->proc, token);
      t->waitFinished = true;
    });
    std::lock_guard lock(tasksMu_);
    tasks_.push_back(std::move(tasks));
    return {};
  }();
  std::lock_guard lock(mu);
  startInFlight_ = false;
  return result;
}
}  // namespace freeturn
