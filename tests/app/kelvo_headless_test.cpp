// The real program, started headless, answering bridge calls over HTTP and surviving
// interrupt and terminate signals.
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "base/clock.h"
#include "base/env.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/runner.h"
#include "base/strings.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr const char* kToken = "kelvo-test-token";
using Env = std::vector<std::pair<std::string, std::string>>;

class Kelvo {
 public:
  explicit Kelvo(const Env& extraEnv, std::vector<std::string> args = {"--headless", "--listen", "127.0.0.1:0"}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string name = kv.substr(0, kv.find('='));
      bool dropped = name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "FREETURN_CLIENT_ASSET" ||
                     name == "KELVOTURN_FORCE_ELEVATION" || name == "HOME" || name == "KELVOTURN_WORKDIR";
      if (!dropped) env.push_back(kv);
    }
    env.push_back(std::string("KELVO_BRIDGE_TOKEN=") + kToken);
    env.push_back("KELVOTURN_SKIP_ELEVATION=1");
    env.push_back("HOME=" + home.path());
    env.push_back("KELVOTURN_WORKDIR=" + workDir());
    for (const auto& [k, v] : extraEnv) env.push_back(k + "=" + v);
    auto p = base::systemRunner().start({.program = KELVO_BINARY_DIR "/kelvo", .args = std::move(args), .env = env}, {});
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    process = std::move(*p);
    reader = std::thread([this] { pump(); });
  }

  // Waits for the page's address on standard output; false (and a failure) without one.
  bool serving() {
    if (!process || !waitFor("/#token=")) return false;
    std::lock_guard lock(mu);
    auto at = output.find("http://127.0.0.1:");
    baseURL = output.substr(at, output.find("/#token=", at) - at);
    return true;
  }

  ~Kelvo() {
    if (process) {
      ::kill(process->pid(), SIGKILL);
      process->wait();
    }
    if (reader.joinable()) reader.join();
  }

  std::string workDir() const { return home.file("work"); }
  pid_t pid() const { return process->pid(); }

  // POST /bridge/call; the HTTP status and the JSON body.
  std::pair<long, Json> call(const std::string& method, const Json& args = Json::array()) {
    base::HttpRequest req{.method = "POST",
                          .url = baseURL + "/bridge/call",
                          .headers = {{"Authorization", std::string("Bearer ") + kToken},
                                      {"Content-Type", "application/json"}},
                          .body = base::marshal(Json{{"method", method}, {"args", args}}),
                          .timeout = 10s};
    auto r = base::httpDo(req);
    if (!r) {
      ADD_FAILURE() << method << ": " << r.error().message();
      return {0, nullptr};
    }
    auto body = base::parseJson(r->body);
    return {r->status, body ? *body : Json(r->body)};
  }

  bool waitFor(const std::string& text, base::Duration timeout = 20s) {
    bool seen = base::pollUntil([&] { return count(text) > 0; }, timeout, 10ms);
    if (!seen) ADD_FAILURE() << "no " << base::quote(text) << " in:\n" << log();
    return seen;
  }
  int count(const std::string& text) {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
    return n;
  }
  std::string log() {
    std::lock_guard lock(mu);
    return output;
  }

  std::unique_ptr<base::Process> process;
  std::string baseURL;

 private:
  void pump() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(process->outputFd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mu);
      output.append(buf, static_cast<std::size_t>(n));
    }
  }

  base::TempDir home;
  std::thread reader;
  std::mutex mu;
  std::string output;
};

TEST(KelvoHeadless, AnswersBridgeCallsOverHTTP) {
  Kelvo kelvo(Env{}, {});  // no display: headless without being asked
  ASSERT_TRUE(kelvo.serving());
  EXPECT_EQ(kelvo.count("app: no display available; serving the page on loopback instead"), 1);
  EXPECT_EQ(kelvo.call("GetAppVersion"), (std::pair<long, Json>{200, {{"result", "1.1.0"}}}));
  EXPECT_EQ(kelvo.call("GetPlatform").second, (Json{{"result", "darwin"}}));

  auto info = kelvo.call("GetAppInfo").second["result"];
  EXPECT_EQ(info["brand"], "Kelvo Zizo Dadevod");
  EXPECT_EQ(info["client_asset"], "client-darwin-amd64");
  EXPECT_EQ(info["work_dir"], kelvo.workDir());
  EXPECT_EQ(info["freeturn_version"], "v1.8.0");

  EXPECT_EQ(kelvo.call("NoSuchMethod"), (std::pair<long, Json>{404, {{"error", "unknown method \"NoSuchMethod\""}}}));
  EXPECT_EQ(kelvo.call("RevealInFinder", Json::array({"  "})).second, (Json{{"error", "no config path available"}}));
  EXPECT_EQ(kelvo.call("Login", Json::array({"only-login"})).second,
            (Json{{"error", "Login: expected 2 arguments, got 1"}}));
  EXPECT_EQ(kelvo.count("osutil: skipping elevation (build/generate/CI helper)"), 1);
}

// The first signal tears networking down once; neither it nor later ones end the process.
void expectSignalsLeaveItRunning(Kelvo& kelvo, int sig, const std::string& name) {
  ASSERT_EQ(::kill(kelvo.pid(), sig), 0);
  ASSERT_TRUE(kelvo.waitFor("app: teardownNetworking (signal) done"));
  EXPECT_EQ(kelvo.count("signal " + name + ": tearing down networking"), 1);
  EXPECT_EQ(kelvo.call("GetAppVersion").second, (Json{{"result", "1.1.0"}})) << kelvo.log();

  ASSERT_EQ(::kill(kelvo.pid(), sig), 0);
  ASSERT_EQ(::kill(kelvo.pid(), sig == SIGINT ? SIGTERM : SIGINT), 0);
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
  Kelvo kelvo(Env{{"FREETURN_CLIENT_ASSET", "client-linux-amd64"}});
  ASSERT_TRUE(kelvo.serving());
  EXPECT_EQ(kelvo.call("GetAppInfo").second["result"]["client_asset"], "client-linux-amd64");
  expectSignalsLeaveItRunning(kelvo, SIGTERM, "terminated");
}

TEST(KelvoHeadless, ShellFailureTearsDownAndExitsWithStatusOne) {
  Kelvo kelvo(Env{}, {"--listen=0.0.0.0:8080"});
  ASSERT_TRUE(kelvo.process);
  base::ExitStatus status = kelvo.process->wait();
  EXPECT_EQ(status.code, 1);
  ASSERT_TRUE(kelvo.waitFor("app: teardownNetworking (main-exit) done"));
  EXPECT_EQ(kelvo.count("app: headless bridge: listen address \"0.0.0.0:8080\" is not loopback; use 127.0.0.1:PORT"), 1)
      << kelvo.log();
}

TEST(KelvoHeadless, BadCommandLineShowsUsage) {
  Kelvo kelvo(Env{}, {"--bogus"});
  ASSERT_TRUE(kelvo.process);
  EXPECT_EQ(kelvo.process->wait().code, 2);
  ASSERT_TRUE(kelvo.waitFor("usage: kelvo"));
  EXPECT_EQ(kelvo.count("kelvo: unknown argument \"--bogus\""), 1);
}

}  // namespace
