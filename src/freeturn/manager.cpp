#include "freeturn/manager.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "base/enum_names.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "freeturn/launch.h"
#include "freeturn/provision.h"
#include "workdir/workdir.h"

namespace freeturn {

namespace {

using namespace std::chrono_literals;

constexpr char kOS[] = "darwin";
constexpr char kLogDirName[] = "logs";
constexpr char kLogFileName[] = "free-turn-proxy.log";
constexpr std::size_t kPumpInitialBuffer = 64 * 1024;
constexpr std::size_t kPumpMaxLine = 1024 * 1024;
constexpr int kExitTailEntries = 8;
constexpr int kDiagTailEntries = 40;
constexpr base::Duration kExitSettle = 50ms;
constexpr base::Duration kWaitListenDefault = 8s;
constexpr base::Duration kWaitListenPoll = 100ms;
constexpr base::Duration kWaitDTLSDefault = 15s;
constexpr base::Duration kWaitDTLSPoll = 150ms;
constexpr base::Duration kProbeDeadline = 500ms;
constexpr base::Duration kUnbindSettle = 5ms;
constexpr base::Duration kReapPoll = 20ms;
// The destructor's grace for a child that takes its time over SIGTERM.
constexpr base::Duration kDestructorGrace = 2s;

std::string timeOfDay(base::SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Host and port of "host:port", "[v6]:port" or ":port"; nullopt without a port.
struct HostPort {
  std::string host, port;
};
std::optional<HostPort> splitHostPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{host, std::string(addr.substr(colon + 1))};
}

struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) freeaddrinfo(list);
  }
};

base::Result<void> resolveUDP(std::string_view address, bool passive, AddrInfo& out) {
  auto hp = splitHostPort(address);
  if (!hp) return base::failf("address %s: missing port in address", address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  if (!host && !passive) host = "127.0.0.1";
  int rc = ::getaddrinfo(host, hp->port.c_str(), &hints, &out.list);
  if (rc != 0 || !out.list) return base::failf("lookup %s: %s", address, ::gai_strerror(rc));
  return {};
}

// A non-empty regular file, without changing anything (the first argument of a custom
// launch line may be any program of the user's).
base::Result<void> checkRunnable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return base::fail(base::sysError("stat", path, errno));
  if (st.st_size == 0) return base::failf("%s is empty", path);
  return {};
}

bool samePath(const std::string& a, const std::string& b) { return base::cleanPath(a) == base::cleanPath(b); }

constexpr std::array<base::EnumName<ProxyState>, 4> kProxyStates{{
    {ProxyState::Stopped, "stopped"},
    {ProxyState::Starting, "starting"},
    {ProxyState::Running, "running"},
    {ProxyState::Error, "error"},
}};

}  // namespace

std::string_view toString(ProxyState state) { return base::nameOf<ProxyState>(kProxyStates, state); }

std::optional<ProxyState> proxyStateFromString(std::string_view text) {
  return base::valueOf<ProxyState>(kProxyStates, text);
}

struct Manager::ChildTasks {
  std::shared_ptr<base::Process> proc;
  base::WakeEvent wake;  // none when it could not be made: the pump then ends with the output
  std::atomic<bool> pumpFinished{false};
  std::atomic<bool> waitFinished{false};
  std::jthread pumpTask;
  std::jthread waitTask;

  bool finished() const { return pumpFinished.load() && waitFinished.load(); }
  // The waiter first: it ends once the child is reaped. Then the pump, woken in case
  // something outside the child's group still holds its output open.
  ~ChildTasks() {
    if (waitTask.joinable()) waitTask.join();
    pumpTask.request_stop();
    if (pumpTask.joinable()) pumpTask.join();
  }
};

// ---------------------------------------------------------------------------------------
// Records

base::Json toJson(const Status& st) {
  base::Json j;
  j["state"] = st.State;
  j["running"] = st.Running;
  if (!st.StartedAt.empty()) j["started_at"] = st.StartedAt;
  j["uptime_sec"] = st.UptimeSec;
  j["last_error"] = st.LastError;
  j["message"] = st.Message;
  if (!st.ClientPath.empty()) j["client_path"] = st.ClientPath;
  if (!st.ScriptPath.empty()) j["script_path"] = st.ScriptPath;
  return j;
}

base::Error hostRoutesError(std::string msg) {
  std::string text = msg.empty() ? "host routes not applied" : msg;
  return base::Error::withRecord(HostRoutesError{std::move(msg)}, std::move(text));
}

bool IsHostRoutesError(const base::Error& err) { return err.find<HostRoutesError>() != nullptr; }

// ---------------------------------------------------------------------------------------
// Package functions

base::Result<void> ensureExecutable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return base::fail(base::sysError("stat", path, errno));
  if (st.st_size == 0) return base::failf("%s is empty", path);
  // Never through a link or a second name planted in the client's place.
  return base::chmodRegularFile(path, base::kExecutable);
}

int exitCodeOf(const base::ExitStatus& st) {
  if (st.ok()) return 0;
  if (st.signal != 0) return -1;
  return st.code;
}

bool udpListenBound(std::string_view address) {
  std::string addr = base::trimSpace(address);
  if (addr.empty()) return false;
  AddrInfo ai;
  if (!resolveUDP(addr, true, ai)) return true;
  base::UniqueFd fd(::socket(ai.list->ai_family, ai.list->ai_socktype | SOCK_CLOEXEC, ai.list->ai_protocol));
  if (!fd) return true;
  if (::bind(fd.get(), ai.list->ai_addr, ai.list->ai_addrlen) != 0) return true;
  fd.reset();
  // Lets the port go before the caller (or the client) binds it.
  base::clock().sleepFor(kUnbindSettle);
  return false;
}

base::Result<void> probeUDPListen(std::string_view address) {
  std::string addr = base::trimSpace(address);
  if (addr.empty()) return base::fail(base::Error("empty listen address"));
  AddrInfo ai;
  if (auto r = resolveUDP(addr, false, ai); !r) return r;
  base::UniqueFd fd(::socket(ai.list->ai_family, ai.list->ai_socktype | SOCK_CLOEXEC, ai.list->ai_protocol));
  if (!fd) return base::failf("dial udp %s: %s", addr, base::errnoText(errno));
  if (::connect(fd.get(), ai.list->ai_addr, ai.list->ai_addrlen) != 0) {
    return base::failf("dial udp %s: %s", addr, base::errnoText(errno));
  }
  timeval tv{};
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(kProbeDeadline).count();
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const char zero = 0;
  if (::send(fd.get(), &zero, 1, MSG_NOSIGNAL) != 1) return base::failf("write udp %s: %s", addr, base::errnoText(errno));
  return {};
}

bool isRoutesBrokenPipe(std::string_view text) {
  std::string lower = base::toLowerASCII(text);
  return base::contains(lower, "routes stdin write failed") ||
         (base::contains(lower, "broken pipe") && base::contains(lower, "write"));
}

// ---------------------------------------------------------------------------------------
// Lifecycle

Manager::Manager()
    : pins(PinHooks{
          .log = [this](std::string_view text) { appendLog(text); },
          .markRoutesReady = [this] { markRoutesReady(); },
          .nativePinsEnabled = [this] { return NativePinsEnabled(); },
      }) {}

Manager::~Manager() {
  StopAndKill(kDestructorGrace);
  std::vector<std::unique_ptr<ChildTasks>> all;
  {
    std::lock_guard lock(tasksMu_);
    all.swap(tasks_);
  }
  all.clear();  // joins every pump and waiter
  pins.StopPinWatchdog();
  std::lock_guard lock(mu);
  logFd_.reset();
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

void Manager::markRunning(std::shared_ptr<base::Process> child, std::uint64_t startStopGen) {
  bool overtaken;
  {
    std::lock_guard lock(mu);
    cmd = child;
    running = true;
    startedAt = base::clock().now();
    lastError = "";
    // A Stop that came while this start was under way still applies to its child.
    overtaken = stopGen_ != startStopGen;
    state = overtaken ? ProxyState::Stopped : ProxyState::Running;
  }
  if (overtaken) child->signalGroup(SIGTERM);
}

void Manager::setError(const base::Error& err) {
  {
    std::lock_guard lock(mu);
    state = ProxyState::Error;
    running = false;
    cmd.reset();
    lastError = err.message();
  }
  appendLog(base::sprintf("error: %v", err));
}

void Manager::markRoutesReady() {
  std::lock_guard lock(mu);
  routesReady = true;
}

base::Result<void> Manager::Stop() {
  pins.StopPinWatchdog();
  std::shared_ptr<base::Process> child;
  bool wasRunning;
  {
    std::lock_guard lock(mu);
    child = cmd;
    wasRunning = running;
    if (running) {
      state = ProxyState::Stopped;
      lastError = "";
    }
    routesReady = false;
    nativePins = false;
    dtlsOK = false;
    ++stopGen_;
  }
  if (wasRunning && child) child->signalGroup(SIGTERM);
  pins.clearPinnedRoutes();
  int fd;
  {
    std::lock_guard lock(mu);
    fd = logFd_.get();
  }
  // The descriptor stays open for the manager's life, so syncing it unlocked is safe.
  if (fd >= 0) ::fsync(fd);
  return {};
}

void Manager::StopAndKill(base::Duration grace) {
  std::shared_ptr<base::Process> child;
  {
    std::lock_guard lock(mu);
    child = cmd;
  }
  (void)Stop();
  if (!child) return;
  auto reaped = [&] {
    std::lock_guard lock(mu);
    return cmd != child;
  };
  if (base::pollUntil(reaped, grace, kReapPoll)) return;
  appendLog(base::sprintf("process did not stop within %s; killing its process group", grace));
  child->signalGroup(SIGKILL);
}

void Manager::joinFinishedTasks() {
  std::vector<std::unique_ptr<ChildTasks>> done;
  {
    std::lock_guard lock(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->finished()) {
        done.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock; both threads have returned already.
}

// ---------------------------------------------------------------------------------------
// The child's output and its end

void Manager::pump(const std::shared_ptr<base::Process>& child, const base::WakeEvent& wake, std::stop_token stop,
                   std::stop_source pumpDone) {
  int fd = child->outputFd();
  if (fd < 0) {
    pumpDone.request_stop();
    return;
  }
  std::stop_callback wakeOnStop(stop, [&wake] { wake.wake(); });

  std::vector<char> buf(kPumpInitialBuffer);
  std::size_t begin = 0, end = 0, scanned = 0;
  bool discarding = false;  // a line over the limit: the rest is read and dropped
  auto emit = [&](std::size_t from, std::size_t to) {
    if (to > from && buf[to - 1] == '\r') --to;
    appendLog(std::string_view(buf.data() + from, to - from));
  };

  for (;;) {
    if (stop.stop_requested()) break;
    if (end == buf.size()) {
      if (begin > 0) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        scanned -= begin;
        begin = 0;
      } else if (buf.size() < kPumpMaxLine) {
        buf.resize(std::min(buf.size() * 2, kPumpMaxLine));
      } else if (!discarding) {
        appendLog(base::sprintf("client output read error: %v",
                                base::errorf("output line longer than %d bytes", kPumpMaxLine)));
        // Keep draining so the client never blocks on a full pipe; nothing more is logged.
        discarding = true;
        begin = end = scanned = 0;
      } else {
        begin = end = scanned = 0;
      }
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    int rc = ::poll(fds, wake.fd() >= 0 ? 2 : 1, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      appendLog(base::sprintf("client output read error: %v", base::sysError("poll", "", errno)));
      break;
    }
    if (wake.fd() >= 0 && (fds[1].revents & POLLIN)) break;
    ssize_t n = ::read(fd, buf.data() + end, buf.size() - end);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (!discarding) appendLog(base::sprintf("client output read error: %v", base::sysError("read", "|0", errno)));
      break;
    }
    if (n == 0) {
      if (!discarding && end > begin) emit(begin, end);
      break;
    }
    end += static_cast<std::size_t>(n);
    if (discarding) {
      begin = end = scanned = 0;
      continue;
    }
    for (;;) {
      void* nl = std::memchr(buf.data() + scanned, '\n', end - scanned);
      if (!nl) {
        scanned = end;
        break;
      }
      std::size_t at = static_cast<std::size_t>(static_cast<char*>(nl) - buf.data());
      emit(begin, at);
      begin = scanned = at + 1;
    }
    if (begin == end) begin = end = scanned = 0;
    // Back to the starting size once a long line has gone, so one burst does not keep
    // a megabyte for the rest of the child's life.
    if (begin == end && buf.size() > kPumpInitialBuffer) {
      buf.resize(kPumpInitialBuffer);
      buf.shrink_to_fit();
    }
  }
  pumpDone.request_stop();
}

void Manager::wait(const std::shared_ptr<base::Process>& child, std::stop_token pumpDone) {
  base::ExitStatus st = child->wait();
  int code = exitCodeOf(st);
  std::optional<base::Error> waitErr;
  if (!st.ok()) waitErr = base::exitError(st);

  // Gives the pump up to 50 ms to read what the child printed last (less when the output
  // has already ended).
  base::clock().sleepFor(kExitSettle, pumpDone);
  std::string tail = recentLogTail(kExitTailEntries);

  bool stopped;
  {
    std::lock_guard lock(mu);
    stopped = state == ProxyState::Stopped;
    running = false;
    if (cmd == child) cmd.reset();
    if (!stopped) {
      state = ProxyState::Error;
      lastError = waitErr ? base::sprintf("process exited with code %d: %v", code, *waitErr)
                          : base::sprintf("process exited unexpectedly (code %d)", code);
      if (!tail.empty()) lastError += "\n--- last output ---\n" + tail;
    }
  }

  if (stopped) {
    appendLog("process stopped");
    return;
  }
  if (waitErr) appendLog(base::sprintf("process exited: code=%d err=%v", code, *waitErr));
  else appendLog(base::sprintf("process exited cleanly (code=%d)", code));
  if (!tail.empty()) {
    appendLog("--- last output before exit ---");
    for (const auto& line : base::split(tail, "\n")) appendLog(line);
  }
}

// ---------------------------------------------------------------------------------------
// The log

void Manager::appendLog(std::string_view text, bool checkBrokenPipe) {
  noteRoutesScriptProgress(text);
  noteDTLSProgress(text);
  pins.noteRouteLine(text);

  std::string cut = text.size() > kMaxLogEntryBytes ? std::string(text.substr(0, kMaxLogEntryBytes)) + "…"
                                                    : std::string(text);
  {
    std::lock_guard lock(mu);
    std::string entry = "[" + timeOfDay(base::clock().now()) + "] " + cut;
    ensureLogFileLocked();
    if (logFd_) {
      std::string line = entry + "\n";
      // One write per entry, appended whole; a failed write loses the line, not the log.
      (void)!::write(logFd_.get(), line.data(), line.size());
    }
    logs.push_back(std::move(entry));
    while (logs.size() > kMaxLogs) logs.pop_front();
  }
  if (checkBrokenPipe && isRoutesBrokenPipe(cut)) failBrokenPipe(cut);
}

void Manager::ensureLogFileLocked() {
  if (logFd_) return;
  auto wd = workdir::Path();
  if (!wd) return;
  base::UniqueFd dir(::open(wd->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  bool madeDir = ::mkdirat(dir.get(), kLogDirName, base::kDirectory) == 0;
  // Neither the folder nor the file may be a link planted in the working directory.
  base::UniqueFd logs(::openat(dir.get(), kLogDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!logs) return;
  if (madeDir) ::fchmod(logs.get(), base::kDirectory);
  std::string path = base::joinPath(base::joinPath(*wd, kLogDirName), kLogFileName);
  auto file = base::openOwnFileForAppend(path, base::kPublicFile);
  if (!file) return;
  logFd_ = std::move(*file);
  logPath = path;
}

std::string Manager::recentLogTail(int n) {
  std::lock_guard lock(mu);
  if (n <= 0 || logs.empty()) return "";
  std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), logs.size());
  std::string out;
  for (auto it = logs.end() - static_cast<std::ptrdiff_t>(count); it != logs.end(); ++it) {
    if (!out.empty()) out += "\n";
    out += *it;
  }
  return out;
}

void Manager::LogLine(std::string_view text) {
  if (base::trimSpace(text).empty()) return;
  appendLog(text);
}

std::vector<std::string> Manager::Logs() {
  std::lock_guard lock(mu);
  return {logs.begin(), logs.end()};
}

std::string Manager::LogPath() {
  std::lock_guard lock(mu);
  ensureLogFileLocked();
  return logFd_ ? logPath : "";
}

void Manager::ClearLogs() {
  std::lock_guard lock(mu);
  logs.clear();
  ensureLogFileLocked();
  if (logFd_) {
    (void)!::ftruncate(logFd_.get(), 0);
    ::lseek(logFd_.get(), 0, SEEK_SET);
  }
}

// ---------------------------------------------------------------------------------------
// Status and probes

bool Manager::Running() {
  bool isRunning;
  ProxyState st;
  std::string addr;
  {
    std::lock_guard lock(mu);
    isRunning = running;
    st = state;
    addr = listenAddr;
  }
  if (isRunning) return true;
  return st != ProxyState::Stopped && !addr.empty() && udpListenBound(addr) && probeUDPListen(addr).has_value();
}

bool Manager::ListenOK() {
  std::string addr;
  {
    std::lock_guard lock(mu);
    addr = listenAddr.empty() ? kDefaultListenAddr : listenAddr;
  }
  return udpListenBound(addr) && probeUDPListen(addr).has_value();
}

bool Manager::NativePinsEnabled() {
  std::lock_guard lock(mu);
  return nativePins;
}

bool Manager::DTLSReady() {
  std::lock_guard lock(mu);
  return dtlsOK;
}

freeturn::Status Manager::Status() {
  freeturn::Status out;
  ProxyState st;
  std::string addr;
  std::optional<base::SystemTime> started;
  {
    std::lock_guard lock(mu);
    st = state;
    out.Running = running;
    out.LastError = lastError;
    addr = listenAddr;
    started = startedAt;
  }
  if (!out.Running && st != ProxyState::Stopped && !addr.empty() && udpListenBound(addr) &&
      probeUDPListen(addr).has_value()) {
    out.Running = true;
    if (st == ProxyState::Error || st == ProxyState::Starting) st = ProxyState::Running;
  }
  if (started) {
    out.StartedAt = base::formatRFC3339(*started);
    if (out.Running) {
      auto up = std::chrono::duration_cast<std::chrono::seconds>(base::clock().now() - *started).count();
      out.UptimeSec = up > 0 ? up : 0;
    }
  }
  out.State = toString(st);
  if (st == ProxyState::Error) out.Message = out.LastError.empty() ? "Kelvo Vodo tunnel error" : out.LastError;
  else if (st == ProxyState::Running) out.Message = "Kelvo Vodo tunnel running";
  else if (st == ProxyState::Starting) out.Message = "Starting Kelvo Vodo tunnel…";
  else out.Message = "Kelvo Vodo tunnel stopped";
  if (auto p = ClientPath()) out.ClientPath = *p;
  if (auto p = ScriptPath()) out.ScriptPath = *p;
  return out;
}

// ---------------------------------------------------------------------------------------
// Host pins

void Manager::SnapshotGateway() { pins.SnapshotGateway(); }

void Manager::FollowGateway(bool on) {
  std::lock_guard lock(mu);
  followGateway_ = on;
}
void Manager::ReassertPins() { pins.ReassertPins(); }
void Manager::StartPinWatchdog(base::Duration total) { pins.StartPinWatchdog(total); }
void Manager::StopPinWatchdog() { pins.StopPinWatchdog(); }

base::Result<void> Manager::VerifyHostRoutes() {
  bool native, ready;
  {
    std::lock_guard lock(mu);
    native = nativePins;
    ready = routesReady;
  }
  return pins.VerifyHostRoutes(native, ready);
}

// ---------------------------------------------------------------------------------------
// Readiness

void Manager::noteRoutesScriptProgress(std::string_view text) {
  if (text.empty()) return;
  if (!extractAddHostRemote(text).empty() || base::contains(text, "Ensuring route") ||
      base::contains(text, "Updating route to") ||
      (base::contains(text, "Route to") && base::contains(text, "already exists"))) {
    markRoutesReady();
  }
}

void Manager::noteDTLSProgress(std::string_view text) {
  if (!base::contains(text, "Established DTLS connection")) return;
  std::lock_guard lock(mu);
  dtlsOK = true;
}

void Manager::failBrokenPipe(std::string_view text) {
  std::string message = "routes side died (broken pipe); Kelvo Vodo tunnel client kept running";
  std::string trimmed = base::trimSpace(text);
  if (!trimmed.empty()) message += ": " + trimmed;
  appendLog("WARNING: " + message, false);
  {
    std::lock_guard lock(mu);
    nativePins = true;
    if (lastError.empty()) lastError = message;
  }
  pins.ReassertPins();
}

base::Result<void> Manager::WaitListen(base::Duration limit) {
  if (limit <= base::Duration::zero()) limit = kWaitListenDefault;
  base::SteadyTime deadline = base::clock().steadyNow() + limit;
  bool probed = false;
  while (base::clock().steadyNow() < deadline) {
    bool isRunning, ready, native;
    ProxyState st;
    std::string addr, err;
    {
      std::lock_guard lock(mu);
      isRunning = running;
      st = state;
      addr = listenAddr;
      err = lastError;
      ready = routesReady;
      native = nativePins;
    }
    bool taken = !addr.empty() && udpListenBound(addr);
    // A failed start or a dead client ends the wait at once.
    if (st == ProxyState::Error && !isRunning && !taken) {
      return base::fail(base::Error(err.empty() ? "Kelvo Vodo tunnel error" : err));
    }
    if (taken) {
      if (!probed) {
        if (auto probe = probeUDPListen(addr); !probe) {
          appendLog(base::sprintf("listen probe %s: not ready yet (%v)", addr, probe.error()));
        } else {
          appendLog(base::sprintf("listen probe %s: UDP write ok (WireGuard can reach Kelvo Vodo tunnel)", addr));
          probed = true;
        }
      }
      if (probed && (!native || ready)) return {};
    }
    base::clock().sleepFor(kWaitListenPoll);
  }
  bool ready, native;
  std::string addr;
  {
    std::lock_guard lock(mu);
    ready = routesReady;
    native = nativePins;
    addr = listenAddr.empty() ? kDefaultListenAddr : listenAddr;
  }
  if (probed && native && !ready) {
    return base::fail(hostRoutesError(
        base::sprintf("host routes not applied (need Ensuring route / routes-macos add host / pinned TURN via LAN "
                      "gateway) within %s; listen=%s OK",
                      limit, addr)));
  }
  if (probed) return base::failf("Kelvo Vodo tunnel listen %s not ready within %s", addr, limit);
  return base::failf("Kelvo Vodo tunnel listen %s not reachable via UDP probe within %s", addr, limit);
}

base::Result<void> Manager::WaitDTLS(base::Duration limit) {
  if (limit <= base::Duration::zero()) limit = kWaitDTLSDefault;
  base::SteadyTime deadline = base::clock().steadyNow() + limit;
  while (base::clock().steadyNow() < deadline) {
    if (DTLSReady()) {
      appendLog("DTLS ready: at least one Established DTLS connection");
      return {};
    }
    base::clock().sleepFor(kWaitDTLSPoll);
  }
  if (DTLSReady()) return {};
  return base::failf("no Established DTLS within %s (TURN may still be connecting)", limit);
}

void Manager::LogHandshakeDiagnostics(std::string_view reason) {
  std::string why = base::trimSpace(reason);
  if (why.empty()) why = "handshake miss";
  appendLog(base::sprintf("handshake diag (%s): Kelvo Vodo tunnel running=%v listenOK=%v DTLSReady=%v", why, Running(),
                          ListenOK(), DTLSReady()));
  std::string tail = recentLogTail(kDiagTailEntries);
  if (tail.empty()) return;
  bool established = base::contains(tail, "Established DTLS");
  std::string lower = base::toLowerASCII(tail);
  bool trouble = base::contains(lower, "connectex") || base::contains(lower, "forcibly closed") ||
                 base::contains(lower, "wsacces") || base::contains(lower, "wsaeacces");
  appendLog(base::sprintf("handshake diag (%s): recent logs EstablishedDTLS=%v connectex/forcibly-closed=%v", why,
                          established, trouble));
}

}  // namespace freeturn
