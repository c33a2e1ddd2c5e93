/*
 * Runs the headless bridge in this process through HeadlessRun and drives it over real HTTP. The
 * cases cover calls to bound methods, event streams with their keep-alive and their cap, and
 * refusal of requests that lack the token or come from a foreign host or origin. They also cover
 * refusals made on the head alone, the nesting limit, the served files and headers, the rules for
 * listen addresses and tokens, tracing, hooks, signals and a closed stdin. testBindings supplies
 * the methods and post sends one call with the run's token. EventReader and openStream read event
 * streams beside the calls.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "base/log.h"
#include "base/json.h"
#include "base/strings.h"
#include "headless_run.h"
#include "http/client.h"
#include "shell/shell.h"
#include "support/raw_http_client.h"

namespace {

using namespace std::chrono_literals;
using shelltest::HeadlessRun;
using testsupport::RawHttpClient;
using testsupport::statusOf;

// Built once and kept for the life of the program, so every run is handed the same list.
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
  // With no headers given, the call carries the run's bearer token; passing any header replaces
  // it, so the refusal cases decide the authorization themselves.
  if (headers.empty()) headers = {{"Authorization", "Bearer " + run.token()}};
  headers.emplace_back("Content-Type", "application/json");
  auto r = http::fetch({.method = "POST", .url = run.baseURL() + "/bridge/call", .headers = headers, .body = body,
                         .timeout = 10s});
  // A request that failed gives status 0 with the error text as the body, so the failing case
  // shows why it failed.
  if (!r) return {0, base::Json(r.error().message())};
  auto json = base::parseJson(r->body);
  // A body that is not JSON is kept as a JSON string for the messages.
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
  // Each case compares the status and the body as marshalled again: a missing args reads as an
  // empty array, a method that fails still gives 200 with an error field, and an unknown method
  // gives 404.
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
  // The stream is read on a thread of its own because fetch does not return until the stream ends;
  // each chunk is appended under the lock.
  EventReader(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
    thread_ = std::thread([this, url, headers] {
      auto r = http::fetch({.url = url, .headers = headers, .timeout = 20s, .sink = [this](std::string_view chunk) {
                               std::lock_guard lock(mu_);
                               text_ += chunk;
                               // Returning an error from the sink is how the reader ends a stream
                               // that fetch would otherwise hold until its 20 s timeout.
                               if (stop_) return base::Result<void>(base::fail(base::Error("enough")));
                               return base::Result<void>();
                             }});
      std::lock_guard lock(mu_);
      if (r) status_ = r->status;
      ended_ = true;
    });
  }
  // stop_ is set before the join, so the fetch ends when the next chunk arrives; a stream that
  // sends nothing more keeps the join waiting until then or until the timeout.
  ~EventReader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    thread_.join();
  }
  bool waitFor(const std::string& want) {
    // The wait also ends when the stream has ended; the final contains() then tells whether the
    // text really arrived, so a stream that ended early does not count as success.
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
  // The context exists only after the constructor has seen the startup hook; Emit reads it through
  // ctx.
  ctx = &run.ctx();
  // One stream gives the token in the query and the other in the Authorization header; both must
  // receive every event.
  EventReader byQuery(run.baseURL() + "/bridge/events?token=" + run.token());
  EventReader byHeader(run.baseURL() + "/bridge/events", {{"Authorization", "Bearer " + run.token()}});
  ASSERT_TRUE(byQuery.waitFor(": connected"));
  ASSERT_TRUE(byHeader.waitFor(": connected"));

  // From a bridge call's thread, and straight from the context (any thread).
  EXPECT_EQ(post(run, R"({"method":"Emit","args":["bootstrap",{"phase":"ready","ready":true}]})").status, 200);
  // The event is emitted from a thread that belongs to neither the bridge nor a call.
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

// Opens /bridge/events on a bare connection and reads up to the stream's greeting.
RawHttpClient openStream(const HeadlessRun& run) {
  RawHttpClient page(run.port());
  page.send("GET /bridge/events?token=" + run.token() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(run.port()) +
            "\r\n\r\n");
  return page;
}

// Waits for a condition that only other threads change, without letting time pass.
bool settles(const std::function<bool()>& condition) {
  // Up to twenty million yields: the fake clock does not move by itself, so only the number of
  // tries bounds the wait.
  for (int i = 0; i < 20'000'000; ++i) {
    if (condition()) return true;
    std::this_thread::yield();
  }
  return condition();
}

TEST(HeadlessBridge, EventStreamsKeepAliveAndEndWhenThePageHasGone) {
  // The fake clock is installed after the run has started but before the stream opens, so the
  // stream's keep-alive timer sleeps on it.
  base::FakeClock clock(false);
  HeadlessRun run({}, testBindings(), {}, testAssets());
  base::ScopedClock useClock(clock);
  RawHttpClient page = openStream(run);
  std::string greeting = page.read(": connected\n\n");
  ASSERT_TRUE(base::contains(greeting, "Content-Type: text/event-stream\r\n")) << greeting;
  ASSERT_TRUE(base::hasSuffix(greeting, "\r\n\r\n: connected\n\n")) << greeting;

  ASSERT_TRUE(settles([&] { return clock.sleepers() == 1; }));  // the stream's keep-alive timer
  // The keep-alive is due 15 s after the greeting: after 14 s nothing arrives within 300 ms, and
  // one more second sends it.
  clock.advance(14s);
  EXPECT_FALSE(page.waitReadable(300ms));
  clock.advance(1s);
  EXPECT_EQ(page.read(": keep-alive\n\n"), ": keep-alive\n\n");
  // The test waits for the timer to sleep again before advancing, so the next 15 s is counted from
  // a new sleep and not lost before it starts.
  ASSERT_TRUE(settles([&] { return clock.sleepers() == 1; }));
  clock.advance(15s);
  EXPECT_EQ(page.read(": keep-alive\n\n"), ": keep-alive\n\n");

  // The page goes; the next keep-alive finds it gone and the stream ends, timer and all.
  page.close();
  ASSERT_TRUE(settles([&] { return clock.sleepers() == 1; }));
  clock.advance(15s);
  EXPECT_TRUE(settles([&] { return clock.sleepers() == 0; })) << "the stream outlived its page";
}

TEST(HeadlessBridge, EventStreamsAreCapped) {
  std::atomic<shell::Context*> ctx{nullptr};
  HeadlessRun run({}, testBindings(&ctx), {}, testAssets());
  ctx = &run.ctx();
  std::vector<RawHttpClient> pages;
  // Sixteen streams fill the cap; each greeting is read before the next stream opens, so the count
  // is exact.
  for (int i = 0; i < 16; ++i) {
    pages.push_back(openStream(run));
    ASSERT_TRUE(base::hasSuffix(pages.back().read(": connected\n\n"), ": connected\n\n")) << i;
  }
  // One too many: told to come back later, and closed.
  RawHttpClient extra = openStream(run);
  std::string answer = extra.read();
  EXPECT_TRUE(extra.sawClose());
  // The refusal tells the page to retry after 10000 ms, and the bridge closes the connection after
  // sending it.
  EXPECT_TRUE(base::hasSuffix(answer, "\r\n\r\nretry: 10000\n: too many event streams\n\n")) << answer;

  // Pages that have gone make room at once.
  for (int i = 0; i < 4; ++i) pages[i].close();
  RawHttpClient reloaded = openStream(run);
  ASSERT_TRUE(base::hasSuffix(reloaded.read(": connected\n\n"), ": connected\n\n"));
  EXPECT_EQ(post(run, R"({"method":"Emit","args":["bootstrap",1]})").status, 200);
  const std::string line = "data: {\"event\":\"bootstrap\",\"data\":1}\n\n";
  // Both the newly opened stream and the last of the first sixteen receive the same event.
  EXPECT_EQ(reloaded.read(line), line);
  EXPECT_EQ(pages[15].read(line), line);
}

TEST(HeadlessBridge, RefusesStrangers) {
  HeadlessRun run({}, testBindings(), {}, testAssets());
  // The run's own loopback address and port, used as the Origin that is allowed to pass.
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
  // Missing, wrong or truncated tokens, and a token in the query of a call, give 401. A foreign or
  // opaque origin, or a Host naming another name even on the same port, gives 403. The own address
  // and localhost pass, and page files need no token.
  for (const auto& c : cases) {
    auto r = http::fetch({.method = c.method, .url = run.baseURL() + c.path, .headers = c.headers,
                           .body = c.method == "POST" ? R"({"method":"Echo","args":[]})" : "", .timeout = 10s});
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
  }
}

// Framing a reader could take two ways, and strangers' bodies: answered on the head, the
// body never read (the clients below never send the bodies they announce).
TEST(HeadlessBridge, RefusesOnTheHeadBeforeAnyBody) {
  HeadlessRun run({}, testBindings(), {}, testAssets());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(run.port()) + "\r\n";
  const std::string bearer = "Authorization: Bearer " + run.token() + "\r\n";
  const std::string call = "POST /bridge/call HTTP/1.1\r\n";
  struct Case {
    std::string name, head;
    int status;
  } cases[] = {
      {"two Host headers", call + host + host + bearer + "Content-Length: 2\r\n", 400},
      {"empty Origin", call + host + bearer + "Origin:\r\nContent-Length: 2\r\n", 400},
      {"Transfer-Encoding", call + host + bearer + "Transfer-Encoding: chunked\r\n", 400},
      {"16 MiB without the token", call + host + "Content-Length: 16777216\r\n", 401},
      {"16 MiB for a foreign host", call + "Host: evil.example\r\n" + bearer + "Content-Length: 16777216\r\n", 403},
      {"16 MiB from a foreign origin",
       call + host + bearer + "Origin: http://evil.example\r\nContent-Length: 16777216\r\n", 403},
      {"over 1 MiB with the token", call + host + bearer + "Content-Length: 1048577\r\n", 413},
      {"a body for a page file", "POST /index.html HTTP/1.1\r\n" + host + "Content-Length: 1000\r\n", 413},
      {"a body for the event stream", "GET /bridge/events HTTP/1.1\r\n" + host + bearer + "Content-Length: 10\r\n", 413},
  };
  // Only the head and its blank line are sent and the announced body never follows, so any status
  // that comes back was decided from the head alone.
  for (const auto& c : cases) {
    RawHttpClient client(run.port());
    ASSERT_TRUE(client.send(c.head + "\r\n")) << c.name;
    std::string answer = client.read("\r\n\r\n");
    EXPECT_EQ(statusOf(answer), c.status) << c.name << ": " << answer;
  }
  // A call of exactly 1 MiB still goes through.
  std::string padding(1024 * 1024 - std::string(R"({"method":"Echo","args":[""]})").size(), 'x');
  auto big = post(run, R"({"method":"Echo","args":[")" + padding + R"("]})");
  EXPECT_EQ(big.status, 200);
}

// Arrays and objects nest at most 64 deep, counting the call object; deeper calls are
// refused before they are parsed, so no copy or dump of them can exhaust the stack.
TEST(HeadlessBridge, RefusesCallsNestedTooDeeply) {
  HeadlessRun run({}, testBindings(), {}, testAssets());
  // depth counts the call object, so nested(64) puts 63 brackets inside args, as the echoed result
  // below shows.
  auto nested = [](int depth) {
    return R"({"method":"Echo","args":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  auto deepest = post(run, nested(64));
  EXPECT_EQ(deepest.status, 200);
  EXPECT_EQ(base::marshal(deepest.body), R"({"result":)" + std::string(63, '[') + std::string(63, ']') + "}");
  const std::string refusal = R"({"error":"bridge call: nested deeper than 64 levels"})";
  // Depths just over the limit and far beyond it all get the same 400 refusal.
  for (int depth : {65, 1000, 300000}) {
    auto r = post(run, nested(depth));
    EXPECT_EQ(r.status, 400) << depth;
    EXPECT_EQ(base::marshal(r.body), refusal) << depth;
  }
  // Brackets inside strings, escaped quotes included, are text.
  auto text = post(run, R"({"method":"Echo","args":["\"[[[[)" + std::string(100, '[') + R"("]})");
  EXPECT_EQ(text.status, 200) << text.body;
}

TEST(HeadlessBridge, ServesPageFilesAndTheBridgeScript) {
  HeadlessRun run({}, testBindings(), {}, testAssets());
  auto index = http::fetch({.url = run.baseURL() + "/", .timeout = 10s});
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "<!doctype html><title>t</title>");
  EXPECT_EQ(index->header("content-type"), "text/html; charset=utf-8");
  // nosniff keeps the browser to the content type the bridge gives.
  EXPECT_EQ(index->header("x-content-type-options"), "nosniff");

  // Scripts, styles and connections only from the program itself; never in a frame.
  EXPECT_EQ(index->header("content-security-policy"),
            "default-src 'self'; script-src 'self'; style-src 'self'; object-src 'none'; base-uri 'none'; "
            "connect-src 'self'; frame-ancestors 'none'");

  auto script = http::fetch({.url = run.baseURL() + "/kelvo-bridge.js", .timeout = 10s});
  ASSERT_TRUE(script);
  EXPECT_EQ(script->header("content-type"), "text/javascript; charset=utf-8");
  // The script lists the bound methods in binding order.
  EXPECT_TRUE(base::contains(script->body, R"(const METHODS = ["Echo","Fail","Emit","Typed"];)")) << script->body;
  EXPECT_FALSE(base::contains(script->body, run.token()));  // files are public; the token is not in them

  auto missing = http::fetch({.url = run.baseURL() + "/nope.js", .timeout = 10s});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(HeadlessBridge, RefusesNonLoopbackAddresses) {
  // Only a numeric IPv4 loopback address with an explicit port in range is accepted: wildcard,
  // private, public and IPv6 addresses, the localhost name, and a port that is missing, not a
  // number or above 65535 are all refused.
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
    // A generated token is 64 lowercase hex characters, and each run gets a new one.
    EXPECT_EQ(run.token().size(), 64u);
    EXPECT_EQ(run.token().find_first_not_of("0123456789abcdef"), std::string::npos);
    HeadlessRun second({}, testBindings(), {}, testAssets());
    EXPECT_NE(second.token(), run.token());
  }
  base::ScopedEnv env;
  // The token from the environment is used when the options give none; a token given in the
  // options wins over it.
  env.set("KELVO_BRIDGE_TOKEN", "from-the-environment-1");
  {
    HeadlessRun fromEnv({}, testBindings(), {}, testAssets());
    EXPECT_EQ(fromEnv.token(), "from-the-environment-1");
    HeadlessRun fromOptions({.token = "given_token.of~22chars"}, testBindings(), {}, testAssets());
    EXPECT_EQ(fromOptions.token(), "given_token.of~22chars");
  }
  // At least 22 characters of the token's alphabet: more than 128 bits.
  struct Case {
    std::string token, error;
  } refused[] = {
      {"has space and is long enough", "headless bridge: the bridge token may hold only letters, digits and - _ . ~"},
      {"from-the-environment", "headless bridge: KELVO_BRIDGE_TOKEN is too short: the bridge token needs at least 22 characters"},
      {std::string(21, 'a'), "headless bridge: KELVO_BRIDGE_TOKEN is too short: the bridge token needs at least 22 characters"},
  };
  // The token with a space is refused for its alphabet even though it is long enough; the other
  // two fail on length with 20 and 21 characters, and the message names the variable they came
  // from.
  for (const auto& c : refused) {
    env.set("KELVO_BRIDGE_TOKEN", c.token);
    auto bad = shell::runHeadless({}, testBindings(), {}, testAssets());
    ASSERT_FALSE(bad) << c.token;
    EXPECT_EQ(bad.error().message(), c.error);
  }
  // A token that is too short in the options is reported as "the bridge token", without naming the
  // variable.
  auto shortOption = shell::runHeadless({.token = "given_token"}, testBindings(), {}, testAssets());
  ASSERT_FALSE(shortOption);
  EXPECT_EQ(shortOption.error().message(),
            "headless bridge: the bridge token is too short: the bridge token needs at least 22 characters");
}

TEST(HeadlessBridge, TraceNamesCallsButNeverTheirArguments) {
  base::ScopedEnv env;
  // A value of 1 turns on call tracing, whose lines reach the log sink captured below.
  env.set("KELVO_BRIDGE_TRACE", "1");
  std::mutex mu;
  std::string log;
  // The sink can be called from bridge threads, hence the mutex around the shared text.
  base::ScopedLogSink sink([&](std::string_view line) {
    std::lock_guard lock(mu);
    log += line;
  });
  HeadlessRun run({}, testBindings(), {}, testAssets());
  post(run, R"({"method":"Echo","args":["hunter2"]})");
  post(run, R"({"method":"Fail","args":["hunter2"]})");
  // The run is stopped before the log is read, so every trace line has been written.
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
  // The constructor waits for the startup hook, so the count is already 1 here.
  EXPECT_EQ(startups, 1);
  EXPECT_EQ(shutdowns, 0);
  // quit() from another thread, twice: one stop, one shutdown.
  std::thread([&] { run.ctx().quit(); run.ctx().quit(); }).join();
  EXPECT_TRUE(run.stop());
  EXPECT_EQ(shutdowns, 1);
  EXPECT_FALSE(http::fetch({.url = run.baseURL() + "/", .timeout = 2s}));  // no longer listening
}

// Counts the SIGTERMs that the application's own handler receives.
int appSignals = 0;
void appHandler(int) { ++appSignals; }

TEST(HeadlessBridge, SignalsCloseOnlyWhenTheApplicationDoesNotOwnThem) {
  std::atomic<int> closes{0};
  shell::Hooks hooks;
  hooks.beforeClose = [&](shell::Context&) { return ++closes == 1; };  // the first close is refused

  {
    HeadlessRun run({}, testBindings(), hooks, testAssets());
    ::raise(SIGTERM);
    // SIGTERM asks beforeClose, which refuses this first close, so the run keeps going; SIGINT
    // below asks again, is granted, and ends the run.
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
  // A handler set before the run starts belongs to the application, so the shell leaves SIGTERM to
  // it.
  auto previous = std::signal(SIGTERM, appHandler);
  {
    HeadlessRun run({}, testBindings(), hooks, testAssets());
    ::raise(SIGTERM);
    EXPECT_EQ(appSignals, 1);
    // The call is still answered, so the signal neither closed nor stopped the run.
    EXPECT_EQ(post(run, R"({"method":"Echo","args":[]})").status, 200);
    EXPECT_FALSE(run.done());
    EXPECT_EQ(closes, 0);
  }
  std::signal(SIGTERM, previous);
}

TEST(HeadlessBridge, ClosedStdinClosesWhenAsked) {
  // Both answers from beforeClose are tried: false lets the run end, and true keeps it serving
  // calls.
  for (bool refuse : {false, true}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // stdin becomes the read end of a pipe; closing the write end once the run has started gives
    // the run end of input.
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
      // Only one close is asked for, whichever answer was given.
      EXPECT_EQ(closes, 1);
    }
    ::dup2(savedStdin, STDIN_FILENO);
    ::close(savedStdin);
  }
}

}  // namespace
