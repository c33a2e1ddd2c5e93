// The loopback server against a hostile local client: ambiguous framing, bodies sent to
// be refused, slow and idle connections, more connections than it serves, descriptors
// and threads running out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "base/http_server.h"
#include "base/http_server_internal.h"
#include "base/strings.h"
#include "http/client.h"
#include "support/raw_http_client.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawHttpClient;
using testsupport::statusOf;

TEST(HttpRequestHead, ParsesTheLineAndFields) {
  auto r = base::parseRequestHead(
      "POST /a%20b?x=1&y=%2F&x=2&flag HTTP/1.1\r\nHost: 127.0.0.1:80\r\nX-A: 1\r\nx-a:\t2 \r\nContent-Length: 12");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->target, "/a%20b?x=1&y=%2F&x=2&flag");
  EXPECT_EQ(r->path, "/a b");
  EXPECT_EQ(r->version, "HTTP/1.1");
  EXPECT_EQ(r->query, (std::map<std::string, std::string>{{"x", "1"}, {"y", "/"}, {"flag", ""}}));
  EXPECT_EQ(r->header("host"), "127.0.0.1:80");
  EXPECT_EQ(r->header("X-A"), "1, 2");  // a repeated list field is one list
  EXPECT_EQ(r->contentLength, 12u);
  EXPECT_TRUE(r->hasHeader("Content-Length"));
  EXPECT_FALSE(r->hasHeader("origin"));
}

TEST(HttpRequestHead, RefusesWhatTwoReadersCouldReadTwoWays) {
  struct Case {
    std::string head;
    std::string error;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b", "duplicate host header"},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3", "duplicate content-length header"},
      {"GET / HTTP/1.1\r\nOrigin: http://a\r\nOrigin: http://b", "duplicate origin header"},
      {"GET / HTTP/1.1\r\nAuthorization: Bearer a\r\nAuthorization: Bearer b", "duplicate authorization header"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked", "Transfer-Encoding is not supported"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 3", "Transfer-Encoding is not supported"},
      {"POST / HTTP/1.1\r\nContent-Length: -1", "invalid Content-Length"},
      {"POST / HTTP/1.1\r\nContent-Length: +5", "invalid Content-Length"},
      {"POST / HTTP/1.1\r\nContent-Length: 1e3", "invalid Content-Length"},
      {"POST / HTTP/1.1\r\nContent-Length: 5 5", "invalid Content-Length"},
      {"POST / HTTP/1.1\r\nContent-Length:", "invalid Content-Length"},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999", "invalid Content-Length"},
      {"GET / HTTP/1.1\r\nX-A: 1\r\n  continued", "folded header line"},
      {"GET / HTTP/1.1\r\nHost : a", "invalid header line"},
      {"GET / HTTP/1.1\r\n: a", "invalid header line"},
      {"GET / HTTP/1.1\r\nno colon", "invalid header line"},
      {"GET / HTTP/1.1\r\nX-A: a\nHost: b", "control character in header x-a"},
      {std::string("GET / HTTP/1.1\r\nX-A: a") + '\0' + "b", "control character in header x-a"},
      {"GET / HTTP/1.1\r\n\r\nX-A: 1", "empty header line"},
      {"", "request line is not METHOD TARGET VERSION"},
      {"GET /", "request line is not METHOD TARGET VERSION"},
      {"GET / x HTTP/1.1", "request line is not METHOD TARGET VERSION"},
      {"GET  / HTTP/1.1", "request line is not METHOD TARGET VERSION"},
      {"GE(T / HTTP/1.1", "invalid method"},
      {"GET http://evil.example/ HTTP/1.1", "invalid target"},
      {"GET /\x7f HTTP/1.1", "invalid target"},
      {"GET / HTTP/2", "unsupported version"},
  };
  for (const auto& c : cases) {
    auto r = base::parseRequestHead(c.head);
    ASSERT_FALSE(r) << base::quote(c.head);
    EXPECT_EQ(r.error().message(), "malformed request: " + c.error) << base::quote(c.head);
  }
}

// More than the kernel's socket buffers hold, so the server is still writing while its
// client reads slowly.
constexpr std::size_t kBigAnswer = 16 << 20;

// A server whose handler counts the requests that reached it; /slow waits for release(),
// /big answers kBigAnswer bytes.
class Served {
 public:
  explicit Served(base::ServerOptions options = {})
      : server_([this](const base::ServerRequest& r) { return handle(r); }, std::move(options)) {
    EXPECT_TRUE(server_.listen("127.0.0.1", 0));
  }
  ~Served() {
    release();
    server_.stop();
  }
  int port() const { return server_.port(); }
  base::HttpServer& server() { return server_; }
  int handled() const { return handled_; }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  base::ServerResponse handle(const base::ServerRequest& r) {
    ++handled_;
    if (r.path == "/slow") {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.wait(lock, [&] { return released_; });
    }
    if (r.path == "/big") return base::ServerResponse::text(200, std::string(kBigAnswer, 'b'));
    return base::ServerResponse::text(200, "body=" + r.body);
  }

  std::atomic<int> handled_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
  base::HttpServer server_;
};

TEST(HttpServer, AnswersAmbiguousFramingWith400AndCloses) {
  Served s;
  for (std::string head : {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                           "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                           "GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n"}) {
    RawHttpClient c(s.port());
    ASSERT_TRUE(c.send(head));
    std::string answer = c.read();
    EXPECT_EQ(statusOf(answer), 400) << answer;
    EXPECT_TRUE(base::contains(answer, "Connection: close\r\n")) << answer;
    EXPECT_TRUE(base::contains(answer, "malformed request: ")) << answer;
  }
  EXPECT_EQ(s.handled(), 0);
}

TEST(HttpServer, RefusesBeforeReadingTheBody) {
  std::atomic<int> screened{0};
  Served s({.maxBodyBytes = 1024,
            .screen = [&](const base::ServerRequest& r) -> std::optional<base::ServerResponse> {
              ++screened;
              EXPECT_TRUE(r.body.empty());  // heads only
              if (r.path == "/locked") return base::ServerResponse::text(401, "no\n");
              return std::nullopt;
            }});
  // Announced bodies that never come: the answer must not wait for them.
  struct Case {
    std::string head;
    int status;
  } cases[] = {
      {"POST /locked HTTP/1.1\r\nHost: a\r\nContent-Length: 16777216\r\n\r\n", 401},
      {"POST /open HTTP/1.1\r\nHost: a\r\nContent-Length: 1025\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    RawHttpClient client(s.port());
    ASSERT_TRUE(client.send(c.head));
    std::string answer = client.read("\r\n\r\n");
    EXPECT_EQ(statusOf(answer), c.status) << c.head << answer;
  }
  EXPECT_EQ(s.handled(), 0);

  // A client that waits for "100 Continue" gets it once the head has passed, then its answer.
  RawHttpClient client(s.port());
  ASSERT_TRUE(client.send("POST /open HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(client.read("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send("hello"));
  std::string answer = client.read("body=hello");
  EXPECT_EQ(statusOf(answer), 200) << answer;
  EXPECT_EQ(screened, 3);

  // libcurl reads the refusal of a body it is still sending.
  auto r = http::fetch({.method = "POST", .url = s.server().baseURL() + "/locked", .body = std::string(4 << 20, 'x'),
                         .timeout = 10s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 401);
}

// Moves the clock to a second before `deadline`, where the connection must still be
// open, then a second at a time until the server ends it; returns the seconds that took
// (0 when it closed early or not within three seconds more).
int secondsUntilClosed(base::FakeClock& clock, RawHttpClient& client, int deadline, std::string& answer) {
  client.setReadTimeout(2s);
  if (client.waitReadable(300ms)) return 0;  // meanwhile the server has read what was sent
  clock.advance(std::chrono::seconds(deadline - 1));
  if (client.waitReadable(300ms)) return 0;
  for (int second = deadline; second <= deadline + 3; ++second) {
    clock.advance(1s);
    if (!client.waitReadable(300ms)) continue;
    answer = client.read();
    return client.sawClose() ? second : 0;
  }
  return 0;
}

TEST(HttpServer, HeadAndBodyDeadlinesFollowTheClock) {
  base::FakeClock clock(false);
  base::ScopedClock useClock(clock);
  Served s({.headerTimeout = 10s, .bodyTimeout = 20s});
  struct Case {
    std::string sent;
    int deadline;
    std::string answer;
  } cases[] = {
      {"", 10, ""},  // idle after an answer: closed without a word
      {"GET / HTTP/1.1\r\nHost:", 10, "request head too slow"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", 20, "request body too slow"},
  };
  for (const auto& c : cases) {
    // Timing starts at the end of an answer: one request first, so the connection's
    // thread is surely at work before the clock moves.
    RawHttpClient client(s.port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(base::hasSuffix(client.read("body="), "body="));
    ASSERT_TRUE(client.send(c.sent));
    std::string answer;
    int took = secondsUntilClosed(clock, client, c.deadline, answer);
    // A busy machine may notice the last step a little late.
    EXPECT_GE(took, c.deadline) << base::quote(c.sent);
    EXPECT_LE(took, c.deadline + 3) << base::quote(c.sent);
    if (c.answer.empty()) {
      EXPECT_EQ(answer, "") << base::quote(c.sent);
    } else {
      EXPECT_EQ(statusOf(answer), 408) << answer;
      EXPECT_TRUE(base::contains(answer, c.answer)) << answer;
    }
  }
  EXPECT_EQ(s.handled(), 3);
}

// The deadline covers the whole answer: a reader that keeps taking a byte now and then
// is dropped once it passes, and one within it gets everything.
TEST(HttpServer, AnAnswerIsWrittenWithinItsDeadlineOrTheConnectionDropped) {
  base::FakeClock clock(false);
  base::ScopedClock useClock(clock);
  Served s({.sendTimeout = 30s});
  struct Case {
    base::Duration elapsed;
    bool whole;
  } cases[] = {{29s, true}, {31s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.whole ? "within the deadline" : "past the deadline");
    RawHttpClient client(s.port());
    ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    std::string got = client.read("\r\n\r\n");  // the answer has begun, and its deadline runs
    ASSERT_EQ(statusOf(got), 200) << got;
    for (int i = 0; i < 4; ++i) {  // a byte at a time, as a slow reader does
      char byte;
      ASSERT_EQ(::recv(client.fd(), &byte, 1, 0), 1);
      got += byte;
    }
    clock.advance(c.elapsed);
    got += client.read();
    EXPECT_TRUE(client.sawClose());
    std::size_t body = got.size() - (got.find("\r\n\r\n") + 4);
    if (c.whole) {
      EXPECT_EQ(body, kBigAnswer);
    } else {
      EXPECT_LT(body, kBigAnswer);
    }
  }
}

// Requests piled up on one connection get a bounded number of answers; the last one says
// the connection closes.
TEST(HttpServer, OneConnectionAnswersABoundedNumberOfRequests) {
  Served s({.maxRequestsPerConnection = 3});
  RawHttpClient client(s.port());
  std::string pipelined;
  for (int i = 0; i < 5; ++i) pipelined += "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_TRUE(client.send(pipelined));
  std::string answers = client.read();
  EXPECT_TRUE(client.sawClose());
  std::vector<std::string> heads;
  for (std::size_t at = 0; (at = answers.find("HTTP/1.1 ", at)) != std::string::npos; ++at) {
    heads.push_back(answers.substr(at, answers.find("\r\n\r\n", at) - at));
  }
  ASSERT_EQ(heads.size(), 3u) << answers;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    EXPECT_EQ(statusOf(heads[i]), 200) << heads[i];
    EXPECT_EQ(base::contains(heads[i], "Connection: close"), i == 2) << heads[i];
  }
  EXPECT_EQ(s.handled(), 3);
}

// Strangers keep every connection they may take busy; the places kept for privileged
// requests still serve them, and another stranger is told to come back.
TEST(HttpServer, ReservedConnectionsServeOnlyPrivilegedRequests) {
  Served s({.maxConnections = 4,
            .reservedConnections = 2,
            .privileged = [](const base::ServerRequest& r) { return r.header("x-key") == "k"; }});
  auto fetchSlow = [&](bool privileged) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (privileged) headers.emplace_back("X-Key", "k");
    auto r = http::fetch({.url = s.server().baseURL() + "/slow", .headers = headers, .timeout = 20s});
    return r && r->status == 200;
  };
  std::atomic<int> answered{0};
  std::vector<std::thread> slow;
  for (int i = 0; i < 2; ++i) slow.emplace_back([&] { answered += fetchSlow(false); });
  ASSERT_TRUE(base::pollUntil([&] { return s.waiting() == 2; }, 10s, 1ms));

  RawHttpClient stranger(s.port());
  ASSERT_TRUE(stranger.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string answer = stranger.read();
  EXPECT_EQ(statusOf(answer), 503) << answer;
  EXPECT_TRUE(base::contains(answer, "server busy")) << answer;

  RawHttpClient caller(s.port());
  ASSERT_TRUE(caller.send("GET / HTTP/1.1\r\nHost: a\r\nX-Key: k\r\nConnection: close\r\n\r\n"));
  answer = caller.read();
  EXPECT_EQ(statusOf(answer), 200) << answer;
  // Both kept places at once.
  for (int i = 0; i < 2; ++i) slow.emplace_back([&] { answered += fetchSlow(true); });
  ASSERT_TRUE(base::pollUntil([&] { return s.waiting() == 4; }, 10s, 1ms));
  s.release();
  for (auto& t : slow) t.join();
  EXPECT_EQ(answered, 4);
  EXPECT_EQ(s.handled(), 5);
}

TEST(HttpServer, IdleConnectionsGiveWayAtTheCap) {
  Served s({.maxConnections = 4});
  std::vector<RawHttpClient> idle;
  for (int i = 0; i < 10; ++i) idle.emplace_back(s.port());
  // The newest connection is served; the ones that waited longest made room.
  RawHttpClient caller(s.port());
  ASSERT_TRUE(caller.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(statusOf(caller.read()), 200);
  // 11 arrived for 4 places, in order.
  for (std::size_t i = 0; i < idle.size(); ++i) {
    idle[i].setReadTimeout(2s);
    if (i < 7) {
      EXPECT_TRUE(idle[i].closedByServer()) << i;
    }
  }
  for (std::size_t i = 7; i < idle.size(); ++i) EXPECT_FALSE(idle[i].readable()) << i;
}

TEST(HttpServer, BusyAtTheCapTurnsNewConnectionsAway) {
  Served s({.maxConnections = 2});
  std::vector<std::thread> slow;
  std::atomic<int> answered{0};
  for (int i = 0; i < 2; ++i) {
    slow.emplace_back([&] {
      auto r = http::fetch({.url = s.server().baseURL() + "/slow", .timeout = 20s});
      if (r && r->status == 200) ++answered;
    });
  }
  ASSERT_TRUE(base::pollUntil([&] { return s.waiting() == 2; }, 10s, 1ms));
  RawHttpClient third(s.port());
  std::string answer = third.read();
  EXPECT_EQ(statusOf(answer), 503) << answer;
  EXPECT_TRUE(base::contains(answer, "too many connections")) << answer;
  s.release();
  for (auto& t : slow) t.join();
  EXPECT_EQ(answered, 2);
}

std::size_t countLines(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

long statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (base::hasPrefix(line, name + ":")) return std::atol(line.substr(name.size() + 1).c_str());
  }
  return -1;
}

// Threads of finished connections are joined as new ones arrive: a long run of short
// connections leaves neither threads nor their stacks behind.
TEST(HttpServer, FinishedConnectionsLeaveNothingBehind) {
  Served s;
  auto request = [&] {
    RawHttpClient c(s.port());
    c.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    return statusOf(c.read());
  };
  ASSERT_EQ(request(), 200);
  std::size_t maps = countLines("/proc/self/maps");
  long threads = statusField("Threads");
  int ok = 0;
  for (int i = 0; i < 3000; ++i) ok += request() == 200;
  EXPECT_EQ(ok, 3000);
  EXPECT_LT(countLines("/proc/self/maps"), maps + 300) << "stacks of finished connections pile up";
  EXPECT_LE(statusField("Threads"), threads + 2);
}

// Takes every descriptor the process may still open, until destroyed.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  }
  ~NoDescriptorsLeft() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// Out of descriptors, waiting connections are let go one by one instead of keeping the
// accept loop spinning on them; once descriptors are back, requests are served again.
TEST(HttpServer, OutOfDescriptorsDropsConnectionsAndRecovers) {
  Served s;
  std::vector<RawHttpClient> clients;
  for (int i = 0; i < 3; ++i) clients.emplace_back(RawHttpClient::Unconnected{});
  {
    NoDescriptorsLeft none;
    for (auto& c : clients) ASSERT_TRUE(c.connect(s.port(), 5s));
    for (auto& c : clients) EXPECT_TRUE(c.closedByServer()) << "a connection waits while descriptors are out";
  }
  RawHttpClient after(s.port());
  ASSERT_TRUE(after.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(statusOf(after.read()), 200);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// No room for another thread's stack: the connection is turned away and the server lives.
TEST(HttpServer, ThreadsThatCannotStartTurnConnectionsAway) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve address space of their own";
  Served s;
  std::vector<RawHttpClient> held;
  int turnedAway = 0;
  {
    rlimit saved{};
    ::getrlimit(RLIMIT_AS, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(statusField("VmSize") + 4096) * 1024;  // less than one more stack
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &lowered), 0);
    // Threads may reuse cached stacks for a while; the connections are held open until
    // the cache is used up.
    for (int i = 0; i < 40 && turnedAway == 0; ++i) {
      RawHttpClient c(s.port(), 1s);
      c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
      std::string answer = c.read("\r\n\r\n");
      if (statusOf(answer) == 503) {
        ++turnedAway;
        answer += c.read();
        EXPECT_TRUE(base::contains(answer, "server busy")) << answer;
      }
      held.push_back(std::move(c));
    }
    ::setrlimit(RLIMIT_AS, &saved);
  }
  EXPECT_EQ(turnedAway, 1);
  held.clear();
  RawHttpClient after(s.port());
  ASSERT_TRUE(after.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(statusOf(after.read()), 200);
}

}  // namespace
