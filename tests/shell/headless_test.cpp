#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "base/log.h"
#include "base/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "headless_run.h"
#include "shell/shell.h"

namespace {

using namespace std::chrono_literals;
using shelltest::HeadlessRun;

const std::vector<shell::Asset>& testAssets() {
  static const std::vector<shell::Asset> assets = {
      {"/index.html", "text/html; charset=utf-8", "<!doctype html><title>t</title>"},
      {"/app.js", "text/javascript; charset=utf-8", "console.log(1)"},
  };
  return assets;
}

// Echo returns its arguments, Fail fails, Emit(name, data) emits an event, Typed wants a
// number and throws inside the JSON library when given anything else.
std::vector<shell::Binding> testBindings(std::atomic<shell::Context*>* ctx = nullptr) {
  return {
      {"Echo", [](const base::Json& args) -> base::Result<base::Json> { return args; }},
      {"Fail", [](const base::Json&) -> base::Result<base::Json> {
         return base::fail(base::Error("connect: no route to the relay"));
       }},
      {"Emit", [ctx](const base::Json& args) -> base::Result<base::Json> {
         (*ctx).load()->emit(args.at(0).get<std::string>(), args.at(1));
         return base::Json(nullptr);
       }},
      {"Typed", [](const base::Json& args) -> base::Result<base::Json> { return args.at(0).get<int>() + 1; }},
  };
}

struct Reply {
  long status = 0;
  base::Json body;
};

Reply post(const HeadlessRun& run, const std::string& body,
           std::vector<std::pair<std::string, std::string>> headers = {}) {
  if (headers.empty()) headers = {{"Authorization", "Bearer " + run.token()}};
  headers.emplace_back("Content-Type", "application/json");
  auto r = base::httpDo({.method = "POST", .url = run.baseURL() + "/bridge/call", .headers = headers, .body = body,
                         .timeout = 10s});
  if (!r) return {0, base::Json(r.error().message())};
  auto json = base::parseJson(r->body);
  return {r->status, json ? *json : base::Json(r->body)};
}

TEST(HeadlessBridge, AnswersCalls) {
  HeadlessRun run({}, testBindings(), {}, testAssets());
  ASSERT_FALSE(run.token().empty()) << run.firstLine();
  struct Case {
    std::string body;
    long status;
    std::string reply;
  } cases[] = {
      {R"({"method":"Echo","args":["a",1,{"k":[true,null]}]})", 200, R"({"result":["a",1,{"k":[true,null]}]})"},
      {R"({"method":"Echo"})", 200, R"({"result":[]})"},
      {R"({"method":"Fail","args":[]})", 200, R"({"error":"connect: no route to the relay"})"},
      {R"({"method":"Nope","args":[]})", 404, R"({"error":"unknown method \"Nope\""})"},
      {R"({"method":"Typed","args":[41]})", 200, R"({"result":42})"},
      {R"({"method":"Echo","args":"x"})", 400, R"({"error":"bridge call: \"args\" must be an array"})"},
      {R"({"args":[]})", 400, R"({"error":"bridge call: \"method\" must be a string"})"},
      {R"({"method":"Echo",)", 400, R"({"error":"bridge call: body is not a JSON object"})"},
  };
  for (const auto& c : cases) {
    auto r = post(run, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(base::marshal(r.body), c.reply) << c.body;
  }
  // A method that throws on a wrongly typed argument answers an error; the bridge lives on.
  auto thrown = post(run, R"({"method":"Typed","args":["x"]})");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_TRUE(base::hasPrefix(thrown.body.value("error", ""), "Typed: ")) << thrown.body;
  EXPECT_EQ(post(run, R"({"method":"Echo","args":[1]})").status, 200);
  EXPECT_TRUE(run.stop());
}

// Reads an event stream on a thread until `want` appears in it.
class EventReader {
 public:
  EventReader(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
    thread_ = std::thread([this, url, headers] {
      auto r = base::httpDo({.url = url, .headers = headers, .timeout = 20s, .sink = [this](std::string_view chunk) {
                               std::lock_guard lock(mu_);
                               text_ += chunk;
                               if (stop_) return base::Result<void>(base::fail(base::Error("enough")));
                               return base::Result<void>();
                             }});
      std::lock_guard lock(mu_);
      if (r) status_ = r->status;
      ended_ = true;
    });
  }
  ~EventReader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    thread_.join();
  }
  bool waitFor(const std::string& want) {
    return base::pollUntil([&] { std::lock_guard lock(mu_); return base::contains(text_, want) || ended_; }, 10s, 5ms) &&
           contains(want);
  }
  bool contains(const std::string& want) {
    std::lock_guard lock(mu_);
    return base::contains(text_, want);
  }
  void stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
  }

 private:
  std::thread thread_;
  std::mutex mu_;
  std::string text_;
  bool stop_ = false, ended_ = false;
  long status_ = 0;
};

TEST(HeadlessBridge, EventsReachEveryOpenStream) {
  std::atomic<shell::Context*> ctx{nullptr};
  HeadlessRun run({}, testBindings(&ctx), {}, testAssets());
  ctx = &run.ctx();
  EventReader byQuery(run.baseURL() + "/bridge/events?token=" + run.token());
  EventReader byHeader(run.baseURL() + "/bridge/events", {{"Authorization", "Bearer " + run.token()}});
  ASSERT_TRUE(byQuery.waitFor(": connected"));
  ASSERT_TRUE(byHeader.waitFor(": connected"));

  // From a bridge call's thread, and straight from the context (any thread).
  EXPECT_EQ(post(run, R"({"method":"Emit","args":["bootstrap",{"phase":"ready","ready":true}]})").status, 200);
  std::thread([&] { run.ctx().emit("connect-failed", base::Json{{"code", "wg_timeout"}}); }).join();
  for (auto* reader : {&byQuery, &byHeader}) {
    EXPECT_TRUE(reader->waitFor("data: {\"event\":\"bootstrap\",\"data\":{\"phase\":\"ready\",\"ready\":true}}\n\n"));
    EXPECT_TRUE(reader->waitFor("data: {\"event\":\"connect-failed\",\"data\":{\"code\":\"wg_timeout\"}}\n\n"));
  }
  byQuery.stop();
  byHeader.stop();
  // Open streams do not keep the shell from stopping.
  EXPECT_TRUE(run.stop());
}

TEST(HeadlessBridge, RefusesStrangers) {
  HeadlessRun run({}, testBindings(), {}, testAssets());
  const std::string own = "127.0.0.1:" + std::to_string(run.port());
  const std::string bearer = "Bearer " + run.token();
  struct Case {
    std::string name;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
  } cases[] = {
      {"no token", "POST", "/bridge/call", {}, 401},
      {"wrong token", "POST", "/bridge/call", {{"Authorization", "Bearer " + std::string(64, 'a')}}, 401},
      {"token prefix", "POST", "/bridge/call", {{"Authorization", bearer.substr(0, bearer.size() - 1)}}, 401},
      {"query token on a call", "POST", "/bridge/call?token=" + run.token(), {}, 401},
      {"wrong query token on events", "GET", "/bridge/events?token=x", {}, 401},
      {"foreign origin", "POST", "/bridge/call", {{"Authorization", bearer}, {"Origin", "http://evil.example"}}, 403},
      {"foreign origin, same port", "POST", "/bridge/call",
       {{"Authorization", bearer}, {"Origin", "http://evil.example:" + std::to_string(run.port())}}, 403},
      {"opaque origin", "POST", "/bridge/call", {{"Authorization", bearer}, {"Origin", "null"}}, 403},
      {"rebound host name", "POST", "/bridge/call",
       {{"Authorization", bearer}, {"Host", "evil.example:" + std::to_string(run.port())}}, 403},
      {"rebound host, static file", "GET", "/index.html", {{"Host", "evil.example:" + std::to_string(run.port())}}, 403},
      {"own origin", "POST", "/bridge/call", {{"Authorization", bearer}, {"Origin", "http://" + own}}, 200},
      {"localhost", "POST", "/bridge/call",
       {{"Authorization", bearer}, {"Host", "localhost:" + std::to_string(run.port())},
        {"Origin", "http://localhost:" + std::to_string(run.port())}}, 200},
      {"static file without token", "GET", "/", {}, 200},
  };
  for (const auto& c : cases) {
    auto r = base::httpDo({.method = c.method, .url = run.baseURL() + c.path, .headers = c.headers,
                           .body = c.method == "POST" ? R"({"method":"Echo","args":[]})" : "", .timeout = 10s});
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
  }
}

TEST(HeadlessBridge, ServesPageFilesAndTheBridgeScript) {
  HeadlessRun run({}, testBindings(), {}, testAssets());
  auto index = base::httpDo({.url = run.baseURL() + "/", .timeout = 10s});
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "<!doctype html><title>t</title>");
  EXPECT_EQ(index->header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(index->header("x-content-type-options"), "nosniff");

  auto script = base::httpDo({.url = run.baseURL() + "/kelvo-bridge.js", .timeout = 10s});
  ASSERT_TRUE(script);
  EXPECT_EQ(script->header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_TRUE(base::contains(script->body, R"(const METHODS = ["Echo","Fail","Emit","Typed"];)")) << script->body;
  EXPECT_FALSE(base::contains(script->body, run.token()));  // files are public; the token is not in them

  auto missing = base::httpDo({.url = run.baseURL() + "/nope.js", .timeout = 10s});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(HeadlessBridge, RefusesNonLoopbackAddresses) {
  for (std::string listen : {"0.0.0.0:0", "10.1.2.3:0", "[::]:0", "[::1]:0", "localhost:0", "127.0.0.1", "203.0.113.7:8080", "127.0.0.1:x",
                             "127.0.0.1:70000"}) {
    auto r = shell::runHeadless({.listen = listen}, testBindings(), {}, testAssets());
    ASSERT_FALSE(r) << listen;
    EXPECT_TRUE(base::hasPrefix(r.error().message(), "headless bridge: listen address " + base::quote(listen)))
        << r.error().message();
  }
}

TEST(HeadlessBridge, FirstStdoutLineIsTheAddressWithTheToken) {
  {
    HeadlessRun run({}, testBindings(), {}, testAssets());
    EXPECT_EQ(run.firstLine(), "http://127.0.0.1:" + std::to_string(run.port()) + "/#token=" + run.token());
    EXPECT_EQ(run.token().size(), 64u);
    EXPECT_EQ(run.token().find_first_not_of("0123456789abcdef"), std::string::npos);
    HeadlessRun second({}, testBindings(), {}, testAssets());
    EXPECT_NE(second.token(), run.token());
  }
  base::ScopedEnv env;
  env.set("KELVO_BRIDGE_TOKEN", "from-the-environment");
  {
    HeadlessRun fromEnv({}, testBindings(), {}, testAssets());
    EXPECT_EQ(fromEnv.token(), "from-the-environment");
    HeadlessRun fromOptions({.token = "given_token"}, testBindings(), {}, testAssets());
    EXPECT_EQ(fromOptions.token(), "given_token");
  }
  env.set("KELVO_BRIDGE_TOKEN", "has space");
  auto bad = shell::runHeadless({}, testBindings(), {}, testAssets());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::contains(bad.error().message(), "bridge token")) << bad.error().message();
}

TEST(HeadlessBridge, TraceNamesCallsButNeverTheirArguments) {
  base::ScopedEnv env;
  env.set("KELVO_BRIDGE_TRACE", "1");
  std::mutex mu;
  std::string log;
  base::ScopedLogSink sink([&](std::string_view line) {
    std::lock_guard lock(mu);
    log += line;
  });
  HeadlessRun run({}, testBindings(), {}, testAssets());
  post(run, R"({"method":"Echo","args":["hunter2"]})");
  post(run, R"({"method":"Fail","args":["hunter2"]})");
  EXPECT_TRUE(run.stop());
  std::lock_guard lock(mu);
  EXPECT_TRUE(base::contains(log, "shell: bridge call Echo: ok\n")) << log;
  EXPECT_TRUE(base::contains(log, "shell: bridge call Fail: error\n")) << log;
  EXPECT_FALSE(base::contains(log, "hunter2")) << log;
}

TEST(HeadlessBridge, HooksAndQuit) {
  std::atomic<int> startups{0}, shutdowns{0};
  shell::Hooks hooks;
  hooks.startup = [&](shell::Context&) { ++startups; };
  hooks.shutdown = [&](shell::Context&) { ++shutdowns; };
  HeadlessRun run({}, testBindings(), hooks, testAssets());
  EXPECT_EQ(startups, 1);
  EXPECT_EQ(shutdowns, 0);
  // quit() from another thread, twice: one stop, one shutdown.
  std::thread([&] { run.ctx().quit(); run.ctx().quit(); }).join();
  EXPECT_TRUE(run.stop());
  EXPECT_EQ(shutdowns, 1);
  EXPECT_FALSE(base::httpDo({.url = run.baseURL() + "/", .timeout = 2s}));  // no longer listening
}

int appSignals = 0;
void appHandler(int) { ++appSignals; }

TEST(HeadlessBridge, SignalsCloseOnlyWhenTheApplicationDoesNotOwnThem) {
  std::atomic<int> closes{0};
  shell::Hooks hooks;
  hooks.beforeClose = [&](shell::Context&) { return ++closes == 1; };  // the first close is refused

  {
    HeadlessRun run({}, testBindings(), hooks, testAssets());
    ::raise(SIGTERM);
    ASSERT_TRUE(base::pollUntil([&] { return closes == 1; }, 10s, 1ms));
    EXPECT_FALSE(run.done());
    ::raise(SIGINT);
    EXPECT_TRUE(base::pollUntil([&] { return run.done(); }, 10s, 1ms));
    EXPECT_EQ(closes, 2);
    EXPECT_TRUE(run.stop());
  }
  struct sigaction dfl {};
  ::sigaction(SIGTERM, nullptr, &dfl);
  EXPECT_EQ(dfl.sa_handler, SIG_DFL);  // put back after the run

  // The application's own handler keeps the signal: the shell neither closes nor quits.
  closes = 0;
  auto previous = std::signal(SIGTERM, appHandler);
  {
    HeadlessRun run({}, testBindings(), hooks, testAssets());
    ::raise(SIGTERM);
    EXPECT_EQ(appSignals, 1);
    EXPECT_EQ(post(run, R"({"method":"Echo","args":[]})").status, 200);
    EXPECT_FALSE(run.done());
    EXPECT_EQ(closes, 0);
  }
  std::signal(SIGTERM, previous);
}

TEST(HeadlessBridge, ClosedStdinClosesWhenAsked) {
  for (bool refuse : {false, true}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int savedStdin = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    std::atomic<int> closes{0};
    shell::Hooks hooks;
    hooks.beforeClose = [&](shell::Context&) {
      ++closes;
      return refuse;
    };
    {
      HeadlessRun run({.quitOnStdinClose = true}, testBindings(), hooks, testAssets());
      ::close(fds[1]);
      ASSERT_TRUE(base::pollUntil([&] { return closes == 1; }, 10s, 1ms)) << refuse;
      if (refuse) {
        EXPECT_EQ(post(run, R"({"method":"Echo","args":[]})").status, 200);
        EXPECT_FALSE(run.done());
      } else {
        EXPECT_TRUE(base::pollUntil([&] { return run.done(); }, 10s, 1ms));
      }
      EXPECT_TRUE(run.stop());
      EXPECT_EQ(closes, 1);
    }
    ::dup2(savedStdin, STDIN_FILENO);
    ::close(savedStdin);
  }
}

}  // namespace
