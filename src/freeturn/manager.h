// The proxy supervisor: owns the one free-turn client process, reads its output into a
// log the user sees (the last 800 entries in memory plus logs/free-turn-proxy.log),
// notices its end, stops it, reports its status, pins host routes for the addresses it
// talks to through the LAN gateway and offers the readiness waits of the connect flow.
//
// Locks: `mu` guards the supervisor's fields, the pin record has its own; the two are
// never held together and neither is held while a process or a route command runs
// (gateway discovery under the pin lock aside).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/json_fwd.h"
#include "base/time_types.h"
#include "base/runner.h"
#include "config/kelvoturn.h"
#include "freeturn/pins.h"

namespace freeturn {

inline constexpr char kDefaultListenAddr[] = "127.0.0.1:9000";
inline constexpr std::size_t kMaxLogs = 800;
inline constexpr std::size_t kMaxLogEntryBytes = 8192;

// The supervisor's life cycle. The status record, its JSON and the logs carry the word
// ("stopped", "starting", "running", "error").
enum class ProxyState { Stopped, Starting, Running, Error };
std::string_view toString(ProxyState state);
// The exact word, else nothing.
std::optional<ProxyState> proxyStateFromString(std::string_view text);

// The proxy status record the front end shows.
struct Status {
  std::string State;
  bool Running = false;
  std::string StartedAt;  // "started_at", left out when empty
  std::int64_t UptimeSec = 0;
  std::string LastError;
  std::string Message;
  std::string ClientPath;  // "client_path", left out when empty
  std::string ScriptPath;  // "script_path", left out when empty
};
base::Json toJson(const Status& st);

// A listener that answers while the host routes were never seen in place.
struct HostRoutesError {
  std::string Msg;
};
// The error carrying the record; its text is Msg.
base::Error hostRoutesError(std::string msg);
bool IsHostRoutesError(const base::Error& err);

class Manager {
 public:
  Manager();
  // Ends the child's process group (TERM, a short grace, then KILL) and joins every task,
  // so no relay process or thread outlives the supervisor.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  base::Result<void> Start(const config::KelvoTurnConfig& cfg);
  // Sends SIGTERM to the child's group and returns without waiting; the exit waiter
  // reaps it. Always succeeds.
  base::Result<void> Stop();
  // Stop, then waits up to `grace` for the child to be reaped and kills its process group
  // when it is still there (program exit).
  void StopAndKill(base::Duration grace);
  freeturn::Status Status();
  bool Running();
  bool ListenOK();
  bool NativePinsEnabled();
  bool DTLSReady();
  void LogLine(std::string_view text);
  std::vector<std::string> Logs();
  std::string LogPath();
  void ClearLogs();

  // Host pins (pins.h does the work; these feed it the supervisor's log and flags).
  // The tunnel manager's network journal, in which the pins are written down.
  void SetNetworkJournal(std::shared_ptr<netjournal::Journal> journal) { pins.setJournal(std::move(journal)); }
  // While a proxy runs, its pins follow the LAN gateway (pins.h StartGatewayWatch).
  void FollowGateway(bool on);
  void SnapshotGateway();
  void ReassertPins();
  base::Result<void> VerifyHostRoutes();
  void StartPinWatchdog(base::Duration total);
  void StopPinWatchdog();
  // No-ops on macOS, kept for the connect flow's shape.
  void PreferLANSource() {}
  void ProbeOutboundSource() {}
  void MitigateExcludedPortsAfterWG() {}
  bool WaitWireGuardAdapter(base::Duration) { return true; }

  // Readiness waits and diagnostics.
  base::Result<void> WaitListen(base::Duration limit);
  base::Result<void> WaitDTLS(base::Duration limit);
  void LogHandshakeDiagnostics(std::string_view reason);

 private:
  friend struct ManagerTestAccess;

  // The pump and the exit waiter of one child, joined once both have returned.
  struct ChildTasks;

  void markRunning(std::shared_ptr<base::Process> child, std::uint64_t startStopGen);
  void markRoutesReady();
  void setError(const base::Error& err);
  base::Result<void> startProcess(const base::Command& cmd, const std::string& shellName);
  void pump(const std::shared_ptr<base::Process>& child, const base::WakeEvent& wake, std::stop_token stop,
            std::stop_source pumpDone);
  void wait(const std::shared_ptr<base::Process>& child, std::stop_token pumpDone);
  // One entry of the supervisor's log; `checkBrokenPipe` is false for the broken-pipe
  // warning itself, so it never triggers the check again.
  void appendLog(std::string_view text, bool checkBrokenPipe = true);
  // Opens the log file when it is not; called with mu held.
  void ensureLogFileLocked();
  std::string recentLogTail(int n);
  void noteRoutesScriptProgress(std::string_view text);
  void noteDTLSProgress(std::string_view text);
  void failBrokenPipe(std::string_view text);
  // Joins pump and wait tasks of children that have been reaped.
  void joinFinishedTasks();

  std::mutex mu;
  std::shared_ptr<base::Process> cmd;
  bool running = false;
  ProxyState state = ProxyState::Stopped;
  std::optional<base::SystemTime> startedAt;
  std::string lastError;
  std::deque<std::string> logs;
  std::string logPath;
  base::UniqueFd logFd_;
  std::string listenAddr;
  std::string clientPath;
  bool routesReady = false;
  bool nativePins = false;
  bool dtlsOK = false;
  bool followGateway_ = false;
  // A Start between its first check and the child's launch; a second Start meanwhile is
  // a no-op, so two children never run at once.
  bool startInFlight_ = false;
  // Counts Stop calls, so a start that was overtaken by a Stop ends its child at once.
  std::uint64_t stopGen_ = 0;

  std::mutex tasksMu_;
  std::vector<std::unique_ptr<ChildTasks>> tasks_;  // guarded by tasksMu_

  pinnedRoutes pins;
};

// Package functions.
base::Result<void> ensureExecutable(const std::string& path);
int exitCodeOf(const base::ExitStatus& st);
bool udpListenBound(std::string_view address);
base::Result<void> probeUDPListen(std::string_view address);
bool isRoutesBrokenPipe(std::string_view text);

}  // namespace freeturn
