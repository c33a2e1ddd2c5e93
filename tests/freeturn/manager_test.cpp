// The proxy supervisor driving the real free-turn stand-in on loopback, with route
// commands answered by a simulated Mac: start and stop, the exit text with the output
// tail, the log's caps and its file, the status derivation with a foreign listener, the
// digest check before every start, the readiness waits in virtual time, the broken-pipe
// warning, over-long lines and floods, and the supervisor shared by several threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <regex>
#include <thread>

#include "base/clock.h"
#include "base/digest.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/runner.h"
#include "base/strings.h"
#include "config/settings.h"
#include "freeturn/launch.h"
#include "freeturn/manager.h"
#include "freeturn/standin_util.h"
#include "macnet/fixture.h"
#include "prefs/prefs.h"
#include "support/fake_runner.h"
#include "support/log_capture.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
using freeturn_test::UdpSocket;
using V = std::vector<std::string>;

constexpr char kPeer[] = "203.0.113.5:56000";
constexpr char kTurn[] = "203.0.113.7";
constexpr char kGateway[] = "192.168.1.1";  // en0's router on the default simulated Mac

// Waits in real time for something a real child process does.
bool eventually(const std::function<bool()>& pred, base::Duration timeout = 15s) {
  return base::pollUntil(pred, timeout, 10ms);
}

// For phases under a manual FakeClock, where nothing may sleep on the clock: yields until
// `pred` holds (ctest's timeout ends a hang).
void spinUntil(const std::function<bool()>& pred) {
  while (!pred()) std::this_thread::yield();
}

// The entry's text without its "[HH:MM:SS] " stamp.
std::string textOf(const std::string& entry) { return entry.size() >= 11 ? entry.substr(11) : entry; }

mode_t modeOf(const std::string& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class Supervisor : public ::testing::Test {
 protected:
  Supervisor() {
    env.set("KELVOTURN_WORKDIR", dir.path()).unset("FREETURN_CLIENT_ASSET");
    auto bytes = base::readFile(freeturn_test::standinPath());
    EXPECT_TRUE(bytes) << freeturn_test::standinPath();
    client = bytes.value_or("");
    EXPECT_TRUE(base::writeFileAtomic(clientFile(), client, 0755));
    config::FreeTurnClientSHA256 = base::sha256Hex(client);
    cfg.Host = kPeer;
    cfg.VKCallLinks = {"https://vk.example/call/join/SECRETLINK"};
    cfg.LocalListenAddress = "127.0.0.1:" + std::to_string(freeturn_test::freeUdpPort());
    cfg.Threads = 2;
    cfg.Transport = "udp";
    cfg.Mode = "udp";
    cfg.Obf = "rtpopus";
    cfg.ObfKey = "SECRETKEY00";
    usePrefs({});
    mgr = std::make_unique<freeturn::Manager>();
  }

  // The stand-in's switches go in through the user's extra environment lines.
  void usePrefs(const V& standinEnv, const std::string& shellMode = "direct", const std::string& tmpl = "") {
    prefs::Prefs p = prefs::Defaults();
    p.FTExtraEnv = "FREETURN_STANDIN_DTLS_DELAY_MS=0\n" + base::join(standinEnv, "\n");
    p.FTShellMode = shellMode;
    if (!tmpl.empty()) p.FTLaunchTemplate = tmpl;
    ASSERT_TRUE(prefs::Save(p));
  }

  std::string clientFile() const { return dir.file("client-darwin-amd64"); }
  std::string logFile() const { return dir.file("logs/free-turn-proxy.log"); }

  V texts() {
    V out;
    for (const auto& e : mgr->Logs()) out.push_back(textOf(e));
    return out;
  }
  int count(const std::string& text) { return static_cast<int>(std::ranges::count(texts(), text)); }
  int countPrefix(const std::string& prefix) {
    return static_cast<int>(std::ranges::count_if(texts(), [&](auto& t) { return base::hasPrefix(t, prefix); }));
  }
  bool hasContaining(const std::string& part) {
    return std::ranges::any_of(texts(), [&](auto& t) { return base::contains(t, part); });
  }
  bool logged(const std::string& text) { return count(text) > 0; }
  bool hasTurnPin() {
    V routes = mac.routeLines();
    return std::ranges::count(routes, std::string(kTurn) + "/32 " + kGateway + " en0") > 0;
  }
  // The stand-in holds its address. Tests wait for its line rather than polling the
  // address: a probe binds the port for an instant and could take it from a client that
  // binds at that very moment.
  bool listening() { return hasContaining("free-turn standin: listening on "); }
  bool reaped() { return logged("process stopped") && !mgr->Running(); }

  base::TempDir dir;
  base::ScopedEnv env;
  config::ScopedSettings settings;
  macnet::SimMac mac;
  macnet::InProcessRunner tools;
  base::ScopedRunner useTools{tools};
  testsupport::LogCapture processLog;
  std::string client;
  config::KelvoTurnConfig cfg;
  std::unique_ptr<freeturn::Manager> mgr;  // last: goes first, while the fixtures above live
};

TEST(ProxyStates, EachStateRoundTripsThroughItsWord) {
  using freeturn::ProxyState;
  for (auto [state, word] : {std::pair{ProxyState::Stopped, "stopped"}, std::pair{ProxyState::Starting, "starting"},
                             std::pair{ProxyState::Running, "running"}, std::pair{ProxyState::Error, "error"}}) {
    EXPECT_EQ(freeturn::toString(state), word);
    EXPECT_EQ(freeturn::proxyStateFromString(word), state) << word;
  }
  for (const char* word : {"", "Running", "stopped ", "exited"}) {
    EXPECT_EQ(freeturn::proxyStateFromString(word), std::nullopt) << word;
  }
}

TEST_F(Supervisor, StartRunsTheCheckedClientAndStopEndsIt) {
  std::string argsFile = dir.file("args.json");
  usePrefs({std::string("FREETURN_STANDIN_TURN=") + kTurn, "FREETURN_STANDIN_ARGS_FILE=" + argsFile,
            "FREETURN_STANDIN_RECORD_ENV=KELVO_MARK", "KELVO_MARK=a b"});
  auto launch = freeturn::ResolveLaunch(cfg);
  ASSERT_TRUE(launch);

  ASSERT_TRUE(mgr->Start(cfg));
  ASSERT_TRUE(eventually([&] { return listening(); }));
  auto ready = mgr->WaitListen(20s);
  ASSERT_TRUE(ready) << ready.error().message();
  ASSERT_TRUE(mgr->WaitDTLS(12s));
  EXPECT_TRUE(mgr->VerifyHostRoutes());
  EXPECT_TRUE(mgr->NativePinsEnabled());

  // The child got exactly the launch's arguments, directory and environment.
  ASSERT_TRUE(eventually([&] { return base::exists(argsFile); }));
  auto recorded = base::parseJson(base::readFile(argsFile).value_or("{}"));
  ASSERT_TRUE(recorded);
  EXPECT_EQ((*recorded)["args"].get<V>(), V(launch->args.begin() + 1, launch->args.end()));
  EXPECT_EQ((*recorded)["cwd"], dir.path());
  EXPECT_EQ((*recorded)["env"]["KELVO_MARK"], "a b");

  for (const auto& want :
       {base::sprintf("elevated=%v os=darwin", ::geteuid() == 0),
        base::sprintf("launch shell=direct pipe_routes=false native_pins=true workdir=%s transport_in_cmdline=true",
                      dir.path()),
        "resolved: " + launch->display, std::string("started Kelvo Vodo tunnel (direct, no routes) (darwin)"),
        std::string("DTLS ready: at least one Established DTLS connection")}) {
    EXPECT_TRUE(logged(want)) << want;
  }
  EXPECT_TRUE(hasContaining(std::string("pinned ") + kTurn + " via LAN gateway " + kGateway));
  for (const auto& e : mgr->Logs()) {
    EXPECT_TRUE(std::regex_search(e, std::regex(R"(^\[\d\d:\d\d:\d\d\] )"))) << e;
    EXPECT_FALSE(base::contains(e, "SECRETLINK") || base::contains(e, "SECRETKEY00")) << e;
  }
  EXPECT_TRUE(hasTurnPin());

  freeturn::Status st = mgr->Status();
  EXPECT_EQ(st.State, "running");
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Message, "Kelvo Vodo tunnel running");
  EXPECT_EQ(st.LastError, "");
  EXPECT_TRUE(std::regex_match(st.StartedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << st.StartedAt;
  EXPECT_EQ(st.ClientPath, clientFile());
  EXPECT_EQ(st.ScriptPath, dir.file("scripts/routes-macos.sh"));
  V keys;
  base::Json j = freeturn::toJson(st);
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (V{"state", "running", "started_at", "uptime_sec", "last_error", "message", "client_path",
                     "script_path"}));

  // A second Start while the child runs changes nothing.
  V before = mgr->Logs();
  ASSERT_TRUE(mgr->Start(cfg));
  EXPECT_EQ(mgr->Logs(), before);

  // The diagnostics read the live state and the recent output.
  mgr->LogHandshakeDiagnostics("  ");
  EXPECT_TRUE(logged("handshake diag (handshake miss): Kelvo Vodo tunnel running=true listenOK=true DTLSReady=true"));
  EXPECT_TRUE(logged("handshake diag (handshake miss): recent logs EstablishedDTLS=true connectex/forcibly-closed=false"));
  mgr->LogLine("read udp: wsarecv: An existing connection was Forcibly Closed by the remote host");
  mgr->LogHandshakeDiagnostics("retry 1");
  EXPECT_TRUE(logged("handshake diag (retry 1): recent logs EstablishedDTLS=true connectex/forcibly-closed=true"));

  ASSERT_TRUE(mgr->Stop());
  st = mgr->Status();
  EXPECT_EQ(st.State, "stopped");
  EXPECT_EQ(st.Message, "Kelvo Vodo tunnel stopped");
  EXPECT_FALSE(mgr->NativePinsEnabled());
  EXPECT_FALSE(mgr->DTLSReady());
  ASSERT_TRUE(eventually([&] { return reaped(); })) << base::join(texts(), "\n");
  EXPECT_FALSE(hasTurnPin());
  EXPECT_TRUE(logged("clearing 2 Darwin host pins"));

  // The start time stays after the stop; the uptime does not.
  freeturn::Status after = mgr->Status();
  EXPECT_EQ(after.StartedAt, st.StartedAt);
  EXPECT_EQ(after.UptimeSec, 0);
  EXPECT_FALSE(after.Running);
}

TEST_F(Supervisor, StopOnAChildThatIgnoresSigterm) {
  usePrefs({"FREETURN_STANDIN_IGNORE_TERM=1"});
  ASSERT_TRUE(mgr->Start(cfg));
  // The handler is in place before the stand-in prints anything.
  ASSERT_TRUE(eventually([&] { return hasContaining("free-turn standin: listening on"); }));

  ASSERT_TRUE(mgr->Stop());
  ASSERT_TRUE(eventually([&] { return logged("freeturn-standin: SIGTERM received, ignoring it"); }));
  EXPECT_EQ(mgr->Status().State, "stopped");
  EXPECT_TRUE(mgr->Running());
  // Start is a no-op while the old child is still there.
  ASSERT_TRUE(mgr->Start(cfg));
  EXPECT_EQ(countPrefix("resolved: "), 1);
  EXPECT_TRUE(mgr->Running());

  // Program exit: the grace passes and the group is killed.
  mgr->StopAndKill(300ms);
  EXPECT_TRUE(logged("process did not stop within 300ms; killing its process group"));
  ASSERT_TRUE(eventually([&] { return reaped(); }));
  freeturn::Status st = mgr->Status();
  EXPECT_EQ(st.State, "stopped");
  EXPECT_EQ(st.LastError, "");
}

TEST_F(Supervisor, DestructorKillsAChildThatIgnoresSigterm) {
  pid_t pid = 0;
  base::FakeRunner runner;
  runner.handler = [this](const base::Command& c) { return tools.run(c); };
  runner.startHandler = [&](const base::Command& c, const base::StartOptions& o) {
    auto p = base::systemRunner().start(c, o);
    if (p) pid = (*p)->pid();
    return p;
  };
  base::ScopedRunner use(runner);
  usePrefs({"FREETURN_STANDIN_IGNORE_TERM=1"});
  ASSERT_TRUE(mgr->Start(cfg));
  ASSERT_TRUE(eventually([&] { return hasContaining("free-turn standin: listening on"); }));
  ASSERT_GT(pid, 0);
  {
    base::FakeClock fake;  // the grace passes in virtual time
    base::ScopedClock virtualTime(fake);
    mgr.reset();
  }
  // Killed and reaped: the process is gone entirely.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(Supervisor, ChildThatExitsLeavesTheExitTextWithItsLastOutput) {
  struct Case {
    std::string exitCode, lastError, logLine;
  } cases[] = {
      {"3", "process exited with code 3: exit status 3", "process exited: code=3 err=exit status 3"},
      {"0", "process exited unexpectedly (code 0)", "process exited cleanly (code=0)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.exitCode);
    mgr = std::make_unique<freeturn::Manager>();
    mgr->ClearLogs();
    usePrefs({"FREETURN_STANDIN_EXIT=" + tc.exitCode});
    ASSERT_TRUE(mgr->Start(cfg));
    auto started = std::chrono::steady_clock::now();
    auto waited = mgr->WaitListen(20s);
    ASSERT_FALSE(waited);
    // Ended by the exit, not by the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(freeturn::IsHostRoutesError(waited.error()));

    V entries = mgr->Logs();
    V txt = texts();
    auto exitAt = std::ranges::find(txt, tc.logLine);
    ASSERT_NE(exitAt, txt.end()) << base::join(txt, "\n");
    std::size_t k = static_cast<std::size_t>(exitAt - txt.begin());
    ASSERT_GE(k, 8u);
    V tail(entries.begin() + static_cast<long>(k) - 8, entries.begin() + static_cast<long>(k));
    EXPECT_EQ(textOf(tail.back()), "free-turn standin: startup failed (requested), exiting");
    std::string want = tc.lastError + "\n--- last output ---\n" + base::join(tail, "\n");
    EXPECT_EQ(waited.error().message(), want);

    freeturn::Status st = mgr->Status();
    EXPECT_EQ(st.State, "error");
    EXPECT_FALSE(st.Running);
    EXPECT_EQ(st.LastError, want);
    EXPECT_EQ(st.Message, want);
    EXPECT_EQ(st.UptimeSec, 0);
    // The tail is repeated in the log, each line with a stamp of its own.
    ASSERT_GE(txt.size(), k + 10);
    EXPECT_EQ(txt[k + 1], "--- last output before exit ---");
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(txt[k + 2 + i], tail[i]);
  }
}

TEST_F(Supervisor, LogKeepsTheLast800EntriesEachCutAt8192Bytes) {
  for (int i = 0; i <= 800; ++i) mgr->LogLine("line " + std::to_string(i));
  V txt = texts();
  ASSERT_EQ(txt.size(), 800u);
  EXPECT_EQ(txt.front(), "line 1");
  EXPECT_EQ(txt.back(), "line 800");

  mgr->LogLine(std::string(10000, 'a'));
  EXPECT_EQ(texts().back(), std::string(8192, 'a') + "…");
  mgr->LogLine(std::string(8192, 'b'));
  EXPECT_EQ(texts().back(), std::string(8192, 'b'));
  mgr->LogLine("  \t ");
  mgr->LogLine("");
  EXPECT_EQ(texts().back(), std::string(8192, 'b'));

  // The file has no cap of its own and holds what the list holds, one entry a line.
  ASSERT_EQ(mgr->LogPath(), logFile());
  EXPECT_EQ(modeOf(logFile()), 0644u);
  auto lines = base::splitLines(base::readFile(logFile()).value_or(""));
  ASSERT_EQ(lines.size(), 803u);
  EXPECT_EQ(textOf(lines.front()), "line 0");
  EXPECT_EQ(lines.back(), mgr->Logs().back());

  mgr->ClearLogs();
  EXPECT_TRUE(mgr->Logs().empty());
  EXPECT_EQ(base::readFile(logFile()).value_or("?"), "");
  mgr->LogLine("after clear");
  ASSERT_EQ(mgr->Logs().size(), 1u);
  EXPECT_EQ(base::readFile(logFile()).value_or("?"), mgr->Logs()[0] + "\n");
}

TEST_F(Supervisor, LogFileNeverFollowsWhatIsPlantedInTheWorkingDirectory) {
  base::TempDir elsewhere;
  std::string victim = elsewhere.file("victim");
  ASSERT_TRUE(base::writeFileAtomic(victim, "keep\n", 0600));
  struct Case {
    std::string name;
    std::function<void(const std::string& wd)> plant;
    bool fileUsed;
  } cases[] = {
      {"logs folder is a link",
       [&](const std::string& wd) { ASSERT_EQ(::symlink(elsewhere.path().c_str(), (wd + "/logs").c_str()), 0); },
       false},
      {"log file is a link",
       [&](const std::string& wd) {
         ASSERT_TRUE(base::mkdirAll(wd + "/logs"));
         ASSERT_EQ(::symlink(victim.c_str(), (wd + "/logs/free-turn-proxy.log").c_str()), 0);
       },
       false},
      {"log file is a second name of another file",
       [&](const std::string& wd) {
         ASSERT_TRUE(base::mkdirAll(wd + "/logs"));
         ASSERT_EQ(::link(victim.c_str(), (wd + "/logs/free-turn-proxy.log").c_str()), 0);
       },
       false},
      {"log file is a fifo",
       [&](const std::string& wd) {
         ASSERT_TRUE(base::mkdirAll(wd + "/logs"));
         ASSERT_EQ(::mkfifo((wd + "/logs/free-turn-proxy.log").c_str(), 0644), 0);
       },
       false},
      {"log file exists with its own mode",
       [&](const std::string& wd) {
         ASSERT_TRUE(base::mkdirAll(wd + "/logs"));
         ASSERT_TRUE(base::writeFileAtomic(wd + "/logs/free-turn-proxy.log", "earlier\n", 0600));
       },
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::TempDir wd;
    env.set("KELVOTURN_WORKDIR", wd.path());
    tc.plant(wd.path());
    freeturn::Manager m;
    m.LogLine("entry");
    ASSERT_EQ(m.Logs().size(), 1u);  // the log itself always works
    std::string file = wd.file("logs/free-turn-proxy.log");
    if (tc.fileUsed) {
      EXPECT_EQ(m.LogPath(), file);
      EXPECT_EQ(base::readFile(file).value_or(""), "earlier\n" + m.Logs()[0] + "\n");
      EXPECT_EQ(modeOf(file), 0600u);
    } else {
      EXPECT_EQ(m.LogPath(), "");
      m.ClearLogs();  // empties the file it writes, and no other
    }
    EXPECT_EQ(base::readFile(victim).value_or(""), "keep\n");
    EXPECT_FALSE(base::exists(elsewhere.file("free-turn-proxy.log")));
  }

  // A new file gets 0644 whatever the umask.
  base::TempDir wd;
  env.set("KELVOTURN_WORKDIR", wd.path());
  mode_t old = ::umask(077);
  {
    freeturn::Manager m;
    m.LogLine("entry");
    EXPECT_EQ(m.LogPath(), wd.file("logs/free-turn-proxy.log"));
  }
  ::umask(old);
  EXPECT_EQ(modeOf(wd.file("logs/free-turn-proxy.log")), 0644u);
  EXPECT_EQ(modeOf(wd.file("logs")), 0755u);
}

TEST_F(Supervisor, AClientThatFailsTheChecksIsNeverRun) {
  std::string argsFile = dir.file("args.json");
  usePrefs({"FREETURN_STANDIN_ARGS_FILE=" + argsFile});
  std::string digest = base::sha256Hex(client);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string wantPrefix;
  } cases[] = {
      {"wrong digest", [&] { config::FreeTurnClientSHA256 = base::sha256Hex("another build"); },
       "client binary: free-turn client " + clientFile() + " has SHA-256 " + digest + ", want "},
      {"no digest configured", [&] { config::FreeTurnClientSHA256 = ""; },
       "client binary: free-turn client " + clientFile() + " has SHA-256 " + digest + ", but no expected digest"},
      {"empty client", [&] { ASSERT_TRUE(base::writeFileAtomic(clientFile(), "", 0755)); },
       "client binary: " + clientFile() + " is empty"},
      {"missing client", [&] { ASSERT_TRUE(base::removeFile(clientFile())); },
       "client binary: stat " + clientFile() + ": no such file or directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(base::writeFileAtomic(clientFile(), client, 0755));
    config::FreeTurnClientSHA256 = digest;
    tc.arrange();
    auto started = mgr->Start(cfg);
    ASSERT_FALSE(started);
    std::string msg = started.error().message();
    EXPECT_TRUE(base::hasPrefix(msg, tc.wantPrefix)) << msg;
    freeturn::Status st = mgr->Status();
    EXPECT_EQ(st.State, "error");
    EXPECT_FALSE(st.Running);
    EXPECT_EQ(st.LastError, msg);
    EXPECT_EQ(st.Message, msg);
    EXPECT_TRUE(logged("error: " + msg));
    EXPECT_FALSE(base::exists(argsFile));
  }

  // Nothing was left behind: with the client in order the next Start runs it.
  ASSERT_TRUE(base::writeFileAtomic(clientFile(), client, 0755));
  config::FreeTurnClientSHA256 = digest;
  ASSERT_TRUE(mgr->Start(cfg));
  EXPECT_TRUE(eventually([&] { return base::exists(argsFile); }));
  EXPECT_EQ(mgr->Status().State, "running");
}

TEST_F(Supervisor, ALaunchLineNeverChangesTheModeOfOtherFiles) {
  base::TempDir elsewhere;
  std::string victim = elsewhere.file("victim");
  ASSERT_TRUE(base::writeFileAtomic(victim, "#!/bin/sh\necho hi\n", 0600));

  // A custom first argument is checked and run as it is, never made executable.
  usePrefs({}, "direct", victim + " -listen {listen}");
  auto started = mgr->Start(cfg);
  ASSERT_FALSE(started);
  EXPECT_TRUE(base::hasPrefix(started.error().message(), "start Kelvo Vodo tunnel: ")) << started.error().message();
  EXPECT_EQ(modeOf(victim), 0600u);

  // A link planted in the client's place is not followed.
  usePrefs({});
  ASSERT_TRUE(base::removeFile(clientFile()));
  ASSERT_EQ(::symlink(victim.c_str(), clientFile().c_str()), 0);
  started = mgr->Start(cfg);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "client binary: open " + clientFile() + ": a symbolic link, not followed");
  EXPECT_EQ(modeOf(victim), 0600u);

  // Nor a second name of another file, even one with the client's very bytes: the digest
  // is checked on the file itself, before any mode changes.
  std::string copy = elsewhere.file("copy");
  ASSERT_TRUE(base::writeFileAtomic(copy, client, 0600));
  ASSERT_TRUE(base::removeFile(clientFile()));
  ASSERT_EQ(::link(copy.c_str(), clientFile().c_str()), 0);
  started = mgr->Start(cfg);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "client binary: open " + clientFile() + ": the file has another name (a hard link), not read");
  EXPECT_EQ(modeOf(copy), 0600u);
  EXPECT_FALSE(mgr->Running());
}

// As root, a client that root did not write is never run nor made executable, though its
// digest is right: the working directory is the user's, who could swap files in it.
TEST_F(Supervisor, AsRootAClientSomeoneElseWroteIsNeverRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  std::string argsFile = dir.file("args.json");
  usePrefs({"FREETURN_STANDIN_ARGS_FILE=" + argsFile});
  ASSERT_TRUE(base::writeFileAtomic(clientFile(), client, 0600));
  ASSERT_EQ(::chown(clientFile().c_str(), 65534, 65534), 0);
  auto started = mgr->Start(cfg);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "client binary: open " + clientFile() +
                                           ": owned by uid 65534, not by root, not read: as root the program uses "
                                           "only the files it wrote itself");
  EXPECT_EQ(modeOf(clientFile()), 0600u);
  EXPECT_FALSE(base::exists(argsFile));
}

TEST_F(Supervisor, StartFailuresAndTheShellLaunch) {
  base::FakeRunner runner;
  runner.handler = [this](const base::Command& c) { return tools.run(c); };
  base::ScopedRunner use(runner);

  // A launch line that cannot be resolved.
  usePrefs({}, "direct", "{client} \"-listen");
  auto started = mgr->Start(cfg);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "parse launch template: unclosed quote");
  EXPECT_TRUE(logged("error: parse launch template: unclosed quote"));

  // A process that cannot be started, directly and through a shell.
  runner.startHandler = [](const base::Command&, const base::StartOptions&) -> base::Result<std::unique_ptr<base::Process>> {
    return base::fail(base::Error("fork/exec: resource temporarily unavailable"));
  };
  for (auto [mode, want] : std::vector<std::pair<std::string, std::string>>{
           {"direct", "start Kelvo Vodo tunnel: fork/exec: resource temporarily unavailable"},
           {"sh", "start Kelvo Vodo tunnel (sh -c): fork/exec: resource temporarily unavailable"},
           {"bash", "start Kelvo Vodo tunnel (bash -c): fork/exec: resource temporarily unavailable"}}) {
    usePrefs({}, mode);
    started = mgr->Start(cfg);
    ASSERT_FALSE(started) << mode;
    EXPECT_EQ(started.error().message(), want);
    EXPECT_EQ(mgr->Status().State, "error");
    EXPECT_FALSE(mgr->Running());
  }

  // The shell launch runs "sh -c LINE 2>&1" and really starts the client.
  runner.startHandler = nullptr;
  runner.clear();
  usePrefs({}, "sh");
  auto launch = freeturn::ResolveLaunch(cfg);
  ASSERT_TRUE(launch);
  ASSERT_TRUE(mgr->Start(cfg));
  V shellCall;
  for (const auto& v : runner.vectors()) {
    if (v[0] == "sh") shellCall = v;
  }
  V want{"sh", "-c", launch->shellLine + " 2>&1", "sh"};
  want.insert(want.end(), launch->shellValues.begin(), launch->shellValues.end());
  EXPECT_EQ(shellCall, want);
  EXPECT_TRUE(logged("started Kelvo Vodo tunnel (sh -c, pipe_routes=false) (darwin)"));
  EXPECT_TRUE(logged("launch shell=sh pipe_routes=false native_pins=true workdir=" + dir.path() +
                     " transport_in_cmdline=true"));
  ASSERT_TRUE(mgr->WaitDTLS(12s));
  ASSERT_TRUE(mgr->Stop());
  // SIGTERM to the group ends the shell and the client under it.
  ASSERT_TRUE(eventually([&] { return reaped(); }));
  EXPECT_EQ(mgr->Status().State, "stopped");
}

TEST_F(Supervisor, AStopWhileAStartIsUnderWayStillEndsItsChild) {
  base::FakeRunner runner;
  runner.handler = [this](const base::Command& c) { return tools.run(c); };
  int nestedStarts = 0;
  runner.startHandler = [&](const base::Command& c, const base::StartOptions& o) {
    // Another start meanwhile is a no-op; a stop applies to the child about to start.
    EXPECT_TRUE(mgr->Start(cfg));
    ++nestedStarts;
    EXPECT_TRUE(mgr->Stop());
    return base::systemRunner().start(c, o);
  };
  base::ScopedRunner use(runner);
  ASSERT_TRUE(mgr->Start(cfg));
  EXPECT_EQ(nestedStarts, 1);
  EXPECT_EQ(countPrefix("resolved: "), 1);
  EXPECT_EQ(mgr->Status().State, "stopped");
  ASSERT_TRUE(eventually([&] { return reaped(); }));
  EXPECT_EQ(mgr->Status().State, "stopped");
  EXPECT_EQ(mgr->Status().LastError, "");
}

TEST_F(Supervisor, StatusCountsAForeignListenerOnlyOutsideStopped) {
  // Another program holds the listen address: the client fails, but the address answers.
  auto holder = std::make_unique<UdpSocket>();
  cfg.LocalListenAddress = holder->address();
  ASSERT_TRUE(mgr->Start(cfg));
  ASSERT_TRUE(eventually([&] { return logged("process exited: code=1 err=exit status 1"); }));
  freeturn::Status st = mgr->Status();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.State, "running");
  EXPECT_EQ(st.Message, "Kelvo Vodo tunnel running");
  EXPECT_TRUE(base::hasPrefix(st.LastError, "process exited with code 1: exit status 1\n--- last output ---\n"));
  EXPECT_TRUE(mgr->Running());
  EXPECT_TRUE(mgr->ListenOK());
  holder.reset();
  st = mgr->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.State, "error");
  EXPECT_FALSE(mgr->Running());

  // A stopped supervisor does not count a listener that is not its own.
  cfg.LocalListenAddress = "127.0.0.1:" + std::to_string(freeturn_test::freeUdpPort());
  ASSERT_TRUE(mgr->Start(cfg));
  ASSERT_TRUE(eventually([&] { return listening(); }));
  ASSERT_TRUE(mgr->ListenOK());
  std::string startedAt = mgr->Status().StartedAt;
  {
    base::FakeClock later;  // starts at the present real time
    base::ScopedClock virtualTime(later);
    later.advance(90s);
    std::int64_t up = mgr->Status().UptimeSec;
    EXPECT_GE(up, 90);
    EXPECT_LE(up, 92);
  }
  ASSERT_TRUE(mgr->Stop());
  ASSERT_TRUE(eventually([&] { return reaped(); }));
  int port = std::stoi(base::split(cfg.LocalListenAddress, ":")[1]);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  st = mgr->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.State, "stopped");
  EXPECT_EQ(st.StartedAt, startedAt);
  EXPECT_EQ(st.UptimeSec, 0);
  EXPECT_FALSE(mgr->Running());
  EXPECT_TRUE(mgr->ListenOK());  // the listener itself answers, whoever holds it
  ::close(fd);
}

// 127.0.0.1:9000 is the default every relay test may use, so this one looks at it inside
// a namespace of its own.
TEST(SupervisorDefaultAddress, ListenOKBeforeAnyStartProbesTheDefaultAddress) {
  testsupport::ScopedNetns ns("ftlisten");
  if (!ns.ready()) GTEST_SKIP() << "needs root for a network namespace";
  testsupport::EnterNetns inside(ns.name());
  ASSERT_TRUE(inside.entered());
  freeturn::Manager m;
  EXPECT_FALSE(m.ListenOK());
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(9000);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_TRUE(m.ListenOK());
  EXPECT_FALSE(m.Running());  // stopped: a foreign listener does not count
  ::close(fd);
}

TEST_F(Supervisor, ReadinessWaitsInVirtualTime) {
  // Only the relay peer gets pinned (the stand-in announces it as the TURN server) and no
  // DTLS line comes.
  usePrefs({"FREETURN_STANDIN_NO_DTLS=1"});
  ASSERT_TRUE(mgr->Start(cfg));
  ASSERT_TRUE(eventually([&] { return listening() && hasContaining("TURN server IP: 203.0.113.5"); }));
  ASSERT_TRUE(mgr->ListenOK());
  EXPECT_TRUE(hasContaining(std::string("pinned 203.0.113.5 via LAN gateway ") + kGateway));
  const std::string& addr = cfg.LocalListenAddress;
  {
    base::FakeClock fake;
    base::ScopedClock virtualTime(fake);
    auto waited = mgr->WaitListen(20s);
    ASSERT_FALSE(waited);
    EXPECT_TRUE(freeturn::IsHostRoutesError(waited.error()));
    EXPECT_EQ(waited.error().message(), "host routes not applied (need Ensuring route / routes-macos add host / "
                                        "pinned TURN via LAN gateway) within 20s; listen=" + addr + " OK");
    EXPECT_GE(fake.elapsed(), 20s);
    EXPECT_LT(fake.elapsed(), 21s);
    EXPECT_EQ(count("listen probe " + addr + ": UDP write ok (WireGuard can reach Kelvo Vodo tunnel)"), 1);

    base::Duration mark = fake.elapsed();
    waited = mgr->WaitListen(0s);
    ASSERT_FALSE(waited);
    EXPECT_TRUE(base::contains(waited.error().message(), " within 8s; listen="));
    EXPECT_GE(fake.elapsed() - mark, 8s);
    EXPECT_LT(fake.elapsed() - mark, 9s);

    mark = fake.elapsed();
    auto dtls = mgr->WaitDTLS(0s);
    ASSERT_FALSE(dtls);
    EXPECT_EQ(dtls.error().message(), "no Established DTLS within 15s (TURN may still be connecting)");
    EXPECT_GE(fake.elapsed() - mark, 15s);

    // A DTLS line already seen satisfies the wait at once.
    mgr->LogLine("Established DTLS connection (thread 1 of 2)");
    mark = fake.elapsed();
    ASSERT_TRUE(mgr->WaitDTLS(12s));
    EXPECT_EQ(fake.elapsed(), mark);
    EXPECT_TRUE(logged("DTLS ready: at least one Established DTLS connection"));
  }
  {
    // Routes progress while the wait polls ends it at the next poll.
    base::FakeClock fake(false);
    base::ScopedClock virtualTime(fake);
    std::optional<base::Result<void>> result;
    std::jthread waiter([&] { result = mgr->WaitListen(20s); });
    spinUntil([&] { return fake.sleepers() == 1; });
    mgr->LogLine("Ensuring route to 203.0.113.9 via 192.168.1.1");
    fake.advance(100ms);
    waiter.join();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(fake.elapsed(), 100ms);
  }
  EXPECT_TRUE(mgr->VerifyHostRoutes());
}

TEST_F(Supervisor, ListenWaitErrorsWithoutAListener) {
  {
    // Never started: nothing to probe at the default address.
    base::FakeClock fake;
    base::ScopedClock virtualTime(fake);
    auto waited = mgr->WaitListen(0s);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), "Kelvo Vodo tunnel listen 127.0.0.1:9000 not reachable via UDP probe within 8s");
  }

  // A listener that answered and then went away.
  usePrefs({"FREETURN_STANDIN_NO_DTLS=1"});
  ASSERT_TRUE(mgr->Start(cfg));
  ASSERT_TRUE(eventually([&] { return listening(); }));
  ASSERT_TRUE(mgr->ListenOK());
  base::FakeClock fake(false);
  base::ScopedClock virtualTime(fake);
  std::optional<base::Result<void>> result;
  std::atomic<bool> done{false};
  std::jthread waiter([&] {
    result = mgr->WaitListen(1s);
    done = true;
  });
  spinUntil([&] { return fake.sleepers() == 1; });  // probed; waiting for routes
  ASSERT_TRUE(mgr->Stop());
  spinUntil([&] { return logged("process stopped"); });
  while (!done) {
    if (fake.sleepers() > 0) fake.advance(100ms);
    std::this_thread::yield();
  }
  waiter.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().message(), "Kelvo Vodo tunnel listen " + cfg.LocalListenAddress + " not ready within 1s");
}

TEST_F(Supervisor, BrokenPipeLineWarnsOnceAndKeepsTheClient) {
  usePrefs({"FREETURN_STANDIN_BROKEN_PIPE=1"});
  ASSERT_TRUE(mgr->Start(cfg));
  ASSERT_TRUE(mgr->WaitDTLS(12s));
  std::string message =
      "routes side died (broken pipe); Kelvo Vodo tunnel client kept running: routes stdin write failed: write |1: "
      "broken pipe";
  EXPECT_EQ(countPrefix("WARNING: "), 1);
  EXPECT_EQ(count("WARNING: " + message), 1);
  // The pins are re-asserted: the relay peer and, once a re-assertion runs, the gateway.
  EXPECT_EQ(count("reasserting 2 Darwin host pin(s) via " + std::string(kGateway)), 1) << base::join(texts(), "\n");
  freeturn::Status st = mgr->Status();
  EXPECT_EQ(st.State, "running");
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.LastError, message);
  EXPECT_TRUE(mgr->NativePinsEnabled());

  // A later one keeps the first message.
  mgr->LogLine("write to routes: broken pipe");
  EXPECT_EQ(countPrefix("WARNING: "), 2);
  EXPECT_EQ(mgr->Status().LastError, message);
}

TEST_F(Supervisor, OverlongLinesStopTheLogButNeverTheClient) {
  // A line just within the limit is an entry like any other.
  UdpSocket peer, wg;
  cfg.Host = peer.address();
  usePrefs({"FREETURN_STANDIN_LONG_LINE=1048575"});
  ASSERT_TRUE(mgr->Start(cfg));
  ASSERT_TRUE(mgr->WaitDTLS(12s));
  std::string cut = "debug dump: " + std::string(8192 - 12, 'x') + "…";
  EXPECT_EQ(count(cut), 1);
  EXPECT_FALSE(hasContaining("client output read error"));
  ASSERT_TRUE(mgr->Stop());
  ASSERT_TRUE(eventually([&] { return reaped(); }));

  // Beyond it the pump reports and logs no more, while the client keeps running and
  // printing (6 MiB here) without ever blocking on its output.
  mgr->ClearLogs();
  usePrefs({"FREETURN_STANDIN_LONG_LINE=2097152", "FREETURN_STANDIN_LONG_LINES=3"});
  ASSERT_TRUE(mgr->Start(cfg));
  ASSERT_TRUE(eventually([&] { return hasContaining("client output read error: "); }));
  EXPECT_EQ(count("client output read error: output line longer than 1048576 bytes"), 1);
  ASSERT_TRUE(eventually([&] { return listening(); }));
  ASSERT_TRUE(mgr->ListenOK());
  std::string datagram(64, 'w');
  int relayPort = 0;
  std::string got;
  ASSERT_TRUE(eventually([&] {
    wg.sendTo(std::stoi(base::split(cfg.LocalListenAddress, ":")[1]), datagram);
    got = peer.receive(50ms, &relayPort);
    return got == datagram;
  }));
  EXPECT_FALSE(hasContaining("Established DTLS"));
  EXPECT_FALSE(mgr->DTLSReady());
  EXPECT_EQ(mgr->Status().State, "running");
  ASSERT_TRUE(mgr->Stop());
  ASSERT_TRUE(eventually([&] { return reaped(); }));
}

TEST_F(Supervisor, AFloodOfOutputKeepsTheLogBounded) {
  constexpr int kLines = 20000;
  usePrefs({"FREETURN_STANDIN_LONG_LINE=300", "FREETURN_STANDIN_LONG_LINES=" + std::to_string(kLines)});
  ASSERT_TRUE(mgr->Start(cfg));
  ASSERT_TRUE(mgr->WaitDTLS(60s));
  V txt = texts();
  EXPECT_EQ(txt.size(), freeturn::kMaxLogs);
  int flood = static_cast<int>(std::ranges::count_if(txt, [](auto& t) { return t.size() == 300; }));
  EXPECT_GT(flood, 700);
  auto file = base::splitLines(base::readFile(logFile()).value_or(""));
  int inFile = static_cast<int>(std::ranges::count_if(file, [](auto& l) { return textOf(l).size() == 300; }));
  EXPECT_EQ(inFile, kLines);
}

// Several threads use the supervisor while its pump, exit waiter and pin watchdog run;
// ThreadSanitizer watches this one in scripts/sanitize.sh.
TEST_F(Supervisor, SharedByManyThreads) {
  usePrefs({"FREETURN_STANDIN_LONG_LINE=120", "FREETURN_STANDIN_LONG_LINES=200",
            std::string("FREETURN_STANDIN_TURN=") + kTurn, "FREETURN_STANDIN_DNS=198.51.100.53"});
  std::atomic<bool> done{false};
  // While a child starts, the users neither probe its address (a probe binds it for an
  // instant) nor log, so its "listening on" line stays in view.
  std::atomic<bool> starting{false};
  std::atomic<int> rounds{0};
  std::vector<std::jthread> users;
  for (int i = 0; i < 3; ++i) {
    users.emplace_back([&, i] {
      while (!done) {
        (void)mgr->DTLSReady();
        (void)mgr->NativePinsEnabled();
        if (i == 1) (void)mgr->LogPath();
        if (i == 2) (void)mgr->Logs();
        if (!starting) {
          freeturn::Status st = mgr->Status();
          EXPECT_FALSE(st.State.empty());
          (void)mgr->Running();
          mgr->LogLine("user " + std::to_string(i));
          if (i == 0) {
            (void)mgr->VerifyHostRoutes();
            mgr->LogHandshakeDiagnostics("busy");
          }
        }
        ++rounds;
        base::clock().sleepFor(1ms);  // busy, but leaves the pump and the waiter some CPU
      }
    });
  }
  constexpr int kCycles = 3;
  for (int c = 0; c < kCycles; ++c) {
    cfg.LocalListenAddress = "127.0.0.1:" + std::to_string(freeturn_test::freeUdpPort());
    starting = true;
    ASSERT_TRUE(mgr->Start(cfg));
    ASSERT_TRUE(eventually([&] { return hasContaining("listening on " + cfg.LocalListenAddress + " "); }));
    starting = false;
    ASSERT_TRUE(mgr->WaitDTLS(60s));
    mgr->StartPinWatchdog(25s);
    mgr->ReassertPins();
    ASSERT_TRUE(mgr->Stop());
    ASSERT_TRUE(eventually([&] { return !mgr->Running(); }, 30s));
  }
  done = true;
  users.clear();
  EXPECT_GT(rounds.load(), 0);
  auto file = base::splitLines(base::readFile(logFile()).value_or(""));
  auto inFile = [&](const std::string& text) {
    return std::ranges::count_if(file, [&](auto& l) { return textOf(l) == text; });
  };
  EXPECT_EQ(inFile("started Kelvo Vodo tunnel (direct, no routes) (darwin)"), kCycles);
  EXPECT_EQ(inFile("process stopped"), kCycles);
  EXPECT_EQ(mgr->Status().State, "stopped");
  EXPECT_FALSE(hasTurnPin());
}

}  // namespace
