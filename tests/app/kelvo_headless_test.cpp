// The real program, started headless, answering bridge calls over HTTP and surviving
// interrupt and terminate signals.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "support/kelvo_process.h"

namespace {

using namespace std::chrono_literals;
using base::Json;

using Env = std::map<std::string, std::string>;

// Its own home and working directory, so nothing of the user's is read or written.
struct TempHome {
  // Temporary directory that serves as the program's HOME; its "work" entry is passed as
  // KELVOTURN_WORKDIR.
  base::TempDir home;
};

// TempHome is listed as a base before KelvoProcess, so home is built first and already exists when
// environment(home, ...) runs in the constructor's initializer list.
class Kelvo : private TempHome, public testsupport::KelvoProcess {
 public:
  // By default the program is asked for headless mode on loopback port 0.
  // AnswersBridgeCallsOverHTTP passes an empty list instead, so the program must choose headless
  // mode by itself.
  explicit Kelvo(const Env& extraEnv, std::vector<std::string> args = {"--headless", "--listen", "127.0.0.1:0"})
      : KelvoProcess(environment(home, extraEnv), std::move(args)) {}
  // This is the same path that environment() exports as KELVOTURN_WORKDIR, so a test can compare
  // it with the work_dir that GetAppInfo reports.
  std::string workDir() const { return home.file("work"); }

 private:
  static Env environment(const base::TempDir& home, const Env& extra) {
    Env env = {{"HOME", home.path()}, {"KELVOTURN_WORKDIR", home.file("work")}};
    // Extra entries are applied after the two defaults, so a test can replace HOME or the work
    // directory as well as add variables.
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }
};

TEST(KelvoHeadless, AnswersBridgeCallsOverHTTP) {
  Kelvo kelvo(Env{}, {});  // no display: headless without being asked
  ASSERT_TRUE(kelvo.serving());
  EXPECT_EQ(kelvo.count("app: no display available; serving the page on loopback instead"), 1);
  // call() yields the HTTP status and the JSON body; a known method answers 200 with a "result"
  // member.
  EXPECT_EQ(kelvo.call("GetAppVersion"), (std::pair<long, Json>{200, {{"result", "1.1.0"}}}));
  EXPECT_EQ(kelvo.call("GetPlatform").second, (Json{{"result", "darwin"}}));

  auto info = kelvo.call("GetAppInfo").second["result"];
  EXPECT_EQ(info["brand"], "Kelvo Zizo Dadevod");
  EXPECT_EQ(info["client_asset"], "client-darwin-amd64");
  EXPECT_EQ(info["work_dir"], kelvo.workDir());
  EXPECT_EQ(info["freeturn_version"], "v1.8.0");

  // An unknown method answers 404, with the reason under "error". The next two calls show that bad
  // arguments and a wrong argument count also come back as an "error" body.
  EXPECT_EQ(kelvo.call("NoSuchMethod"), (std::pair<long, Json>{404, {{"error", "unknown method \"NoSuchMethod\""}}}));
  EXPECT_EQ(kelvo.call("RevealInFinder", Json::array({"  "})).second, (Json{{"error", "no config path available"}}));
  EXPECT_EQ(kelvo.call("Login", Json::array({"only-login"})).second,
            (Json{{"error", "Login: expected 2 arguments, got 1"}}));
  EXPECT_EQ(kelvo.count("osutil: skipping elevation (build/generate/CI helper)"), 1);
}

// The first signal tears networking down once; neither it nor later ones end the process.
void expectSignalsLeaveItRunning(Kelvo& kelvo, int sig, const std::string& name) {
  // The test waits for the teardown to finish before calling the bridge, so the version call
  // proves the HTTP side outlived the networking teardown.
  ASSERT_EQ(::kill(kelvo.pid(), sig), 0);
  ASSERT_TRUE(kelvo.waitFor("app: teardownNetworking (signal) done"));
  EXPECT_EQ(kelvo.count("signal " + name + ": tearing down networking"), 1);
  EXPECT_EQ(kelvo.call("GetAppVersion").second, (Json{{"result", "1.1.0"}})) << kelvo.log();

  // A repeat of the same signal, then the other one of SIGINT and SIGTERM, checks that neither
  // signal starts a second teardown.
  ASSERT_EQ(::kill(kelvo.pid(), sig), 0);
  ASSERT_EQ(::kill(kelvo.pid(), sig == SIGINT ? SIGTERM : SIGINT), 0);
  // pollUntil checks every 10ms for 300ms, and EXPECT_FALSE requires the condition to stay false
  // for that whole window, meaning no second "begin" line appears.
  EXPECT_FALSE(base::pollUntil([&] { return kelvo.count("teardownNetworking (signal) begin") > 1; }, 300ms, 10ms))
      << "a later signal tore down again:\n" << kelvo.log();
  EXPECT_EQ(kelvo.call("GetAppVersion").second, (Json{{"result", "1.1.0"}})) << kelvo.log();
  EXPECT_EQ(kelvo.count("tearing down networking"), 1);
  EXPECT_EQ(kelvo.count("quitting"), 0) << kelvo.log();
}

TEST(KelvoHeadless, InterruptTearsDownOnceAndKeepsRunning) {
  Kelvo kelvo(Env{});
  ASSERT_TRUE(kelvo.serving());
  expectSignalsLeaveItRunning(kelvo, SIGINT, "interrupt");
}

TEST(KelvoHeadless, TerminateTearsDownOnceAndKeepsRunningWithClientAssetSet) {
  // FREETURN_CLIENT_ASSET replaces the client_asset that GetAppInfo reports, which is
  // "client-darwin-amd64" without it.
  Kelvo kelvo(Env{{"FREETURN_CLIENT_ASSET", "client-linux-amd64"}});
  ASSERT_TRUE(kelvo.serving());
  EXPECT_EQ(kelvo.call("GetAppInfo").second["result"]["client_asset"], "client-linux-amd64");
  expectSignalsLeaveItRunning(kelvo, SIGTERM, "terminated");
}

TEST(KelvoHeadless, ShellFailureTearsDownAndExitsWithStatusOne) {
  // A --listen= value alone implies headless mode (see options_test). The address is not loopback,
  // so the program must exit with status 1 after its main-exit teardown.
  Kelvo kelvo(Env{}, {"--listen=0.0.0.0:8080"});
  // The test uses no serving() check because this process exits; it waits on the child directly.
  ASSERT_TRUE(kelvo.process());
  base::ExitStatus status = kelvo.process()->wait();
  EXPECT_EQ(status.code, 1);
  ASSERT_TRUE(kelvo.waitFor("app: teardownNetworking (main-exit) done"));
  EXPECT_EQ(kelvo.count("app: headless bridge: listen address \"0.0.0.0:8080\" is not loopback; use 127.0.0.1:PORT"), 1)
      << kelvo.log();
}

TEST(KelvoHeadless, BadCommandLineShowsUsage) {
  Kelvo kelvo(Env{}, {"--bogus"});
  ASSERT_TRUE(kelvo.process());
  // An unknown flag ends with status 2, after a usage line and the name of the offending argument.
  EXPECT_EQ(kelvo.process()->wait().code, 2);
  ASSERT_TRUE(kelvo.waitFor("usage: kelvo"));
  EXPECT_EQ(kelvo.count("kelvo: unknown argument \"--bogus\""), 1);
}

}  // namespace
