// The supervisor's record: its life from construction to the destructor, Stop, the state
// a child's start and failure leave, the status the front end reads, and the pins it owns.
#include "freeturn/manager.h"
#include "freeturn/manager_internal.h"

#include <unistd.h>

#include <array>
#include <csignal>

#include "base/clock.h"
#include "base/enum_names.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "freeturn/provision.h"

namespace freeturn {

namespace {

using namespace std::chrono_literals;

// How often StopAndKill checks whether the child has been reaped.
constexpr base::Duration kReapPoll = 20ms;
// The destructor's grace for a child that takes its time over SIGTERM.
constexpr base::Duration kDestructorGrace = 2s;

// toString and proxyStateFromString share this table, so each state's name round-trips.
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

// ---------------------------------------------------------------------------------------
// Records

base::Json toJson(const Status& st) {
  // started_at, client_path and script_path are left out when empty; the other keys are always
  // present.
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

// The record keeps the message as given, even when it is empty, while the text falls back to a
// default. IsHostRoutesError tests the record's type, never the text.
base::Error hostRoutesError(std::string msg) {
  std::string text = msg.empty() ? "host routes not applied" : msg;
  return base::Error::withRecord(HostRoutesError{std::move(msg)}, std::move(text));
}

bool IsHostRoutesError(const base::Error& err) { return err.find<HostRoutesError>() != nullptr; }

// ---------------------------------------------------------------------------------------
// Lifecycle

Manager::Manager()
    : pins(PinHooks{
          .log = [this](std::string_view text) { appendLog(text); },
          .markRoutesReady = [this] { markRoutesReady(); },
          .nativePinsEnabled = [this] { return NativePinsEnabled(); },
      }) {}

// StopAndKill comes first so that the child is signalled and given its grace before the pump and
// waiter threads are joined. The log descriptor is closed last, under mu, after every thread that
// appends to it is gone.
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

// Leaves no tracked child, so Running() and Status() can report running only through the listener
// probes.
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
  // The pin watchdog is stopped before the state changes, and the signal is sent outside the lock.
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
    // Readiness flags are cleared even when no child runs, and the generation bump reaches any
    // start still under way.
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
    // The child is taken before Stop runs, because the waiter may clear cmd at any moment after
    // the signal.
    child = cmd;
  }
  (void)Stop();
  if (!child) return;
  auto reaped = [&] {
    std::lock_guard lock(mu);
    // The exit waiter resets cmd once it has reaped this child, so a different value means the
    // child is gone.
    return cmd != child;
  };
  // If the child is not reaped within the grace period, its whole process group gets SIGKILL.
  if (base::pollUntil(reaped, grace, kReapPoll)) return;
  appendLog(base::sprintf("process did not stop within %s; killing its process group", grace));
  child->signalGroup(SIGKILL);
}

void Manager::joinFinishedTasks() {
  std::vector<std::unique_ptr<ChildTasks>> done;
  {
    // Finished entries leave tasks_ under tasksMu_ and are destroyed when done goes out of scope.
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
// Status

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
  // With no tracked child and a state other than Stopped, the relay still counts as running when
  // its address is taken and a datagram send to it succeeds.
  return st != ProxyState::Stopped && !addr.empty() && udpListenBound(addr) && probeUDPListen(addr).has_value();
}

bool Manager::ListenOK() {
  std::string addr;
  {
    std::lock_guard lock(mu);
    // Without a recorded address, the default listen address is probed.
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
  // This is the same listener fallback as in Running(); it also shows Error and Starting as
  // Running.
  if (!out.Running && st != ProxyState::Stopped && !addr.empty() && udpListenBound(addr) &&
      probeUDPListen(addr).has_value()) {
    out.Running = true;
    if (st == ProxyState::Error || st == ProxyState::Starting) st = ProxyState::Running;
  }
  if (started) {
    out.StartedAt = base::formatRFC3339(*started);
    if (out.Running) {
      auto up = std::chrono::duration_cast<std::chrono::seconds>(base::clock().now() - *started).count();
      // Clamped at 0 when the clock reads earlier than the start time.
      out.UptimeSec = up > 0 ? up : 0;
    }
  }
  out.State = toString(st);
  // An Error state shows the last error, or a generic text when none is recorded.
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
  // Only stores the flag.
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

}  // namespace freeturn
