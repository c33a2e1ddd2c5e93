// A bounded flood against the headless bridge in this process, as a hostile local user
// would send it: thousands of short connections, a thousand idle sockets, more event
// streams than allowed, big bodies with and without the token, deeply nested calls.
// Throughout, a real call is answered within a second; afterwards threads, stacks and
// memory are back near where they were.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "headless_run.h"
#include "http/client.h"
#include "support/raw_http_client.h"

namespace {

using namespace std::chrono_literals;
using shelltest::HeadlessRun;
using testsupport::RawHttpClient;
using testsupport::statusOf;

long statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (base::hasPrefix(line, name + ":")) return std::atol(line.substr(name.size() + 1).c_str());
  }
  return -1;
}

std::size_t mappings() {
  std::ifstream in("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Resident memory after the allocator has handed back what it only keeps cached, so
// what remains is what the bridge holds.
long residentKiB() {
  ::malloc_trim(0);
  return statusField("VmRSS");
}

// Fixed thresholds: large blocks come from and go back to the system at once, instead of
// each thread's arena keeping its last few megabytes (glibc's adaptive default), which
// would hide what the bridge itself holds.
void allocatorReturnsLargeBlocks() {
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

std::vector<shell::Binding> bindings() {
  return {{"Echo", [](const base::Json& args) -> base::Result<base::Json> { return args; }}};
}

const std::vector<shell::Asset>& assets() {
  static const std::vector<shell::Asset> a = {{"/index.html", "text/html; charset=utf-8", "<!doctype html>"}};
  return a;
}

class Flood : public ::testing::Test {
 protected:
  void SetUp() override {
    // Room for the flood's own sockets and a few hundred more: a bridge that gives each
    // idle socket a descriptor of its own runs out.
    ::getrlimit(RLIMIT_NOFILE, &savedLimit_);
    idleCount_ = static_cast<int>(std::min<rlim_t>(1100, savedLimit_.rlim_max > 400 ? savedLimit_.rlim_max - 400 : 0));
    rlimit limit = savedLimit_;
    limit.rlim_cur = static_cast<rlim_t>(idleCount_) + 400;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &savedLimit_); }

  // A real call from the page, answered within a second.
  static bool answersWithinASecond(const HeadlessRun& run, base::Duration limit = 1s) {
    auto r = http::fetch({.method = "POST",
                           .url = run.baseURL() + "/bridge/call",
                           .headers = {{"Authorization", "Bearer " + run.token()}, {"Content-Type", "application/json"}},
                           .body = R"({"method":"Echo","args":["still here"]})",
                           .timeout = limit});
    return r && r->status == 200 && r->body == R"({"result":["still here"]})";
  }

  static std::string head(const HeadlessRun& run, bool withToken, std::size_t length) {
    return "POST /bridge/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(run.port()) + "\r\n" +
           (withToken ? "Authorization: Bearer " + run.token() + "\r\n" : "") +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  }

  // Runs `work(i)` for i in [0, n) on `threads` threads.
  static void inParallel(int n, int threads, const std::function<void(int)>& work) {
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (int i; (i = next++) < n;) work(i);
      });
    }
    for (auto& t : pool) t.join();
  }

  rlimit savedLimit_{};
  int idleCount_ = 0;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST_F(Flood, RealCallsStayFastAndResourcesComeBack) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's own time and memory would drown the figures";
  ASSERT_GE(idleCount_, 500) << "descriptor limit too low for the flood";
  allocatorReturnsLargeBlocks();
  const std::string mebibyte(1 << 20, 'x');
  const std::string padding(1024 * 1024 - std::string(R"({"method":"Echo","args":[""]})").size(), 'y');
  const std::string fullCall = R"({"method":"Echo","args":[")" + padding + R"("]})";
  const std::string deep = R"({"method":"Echo","args":)" + std::string(300000, '[') + std::string(300000, ']') + "}";
  HeadlessRun run({}, bindings(), {}, assets());
  ASSERT_FALSE(run.token().empty());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(answersWithinASecond(run));
  const long rss = residentKiB();
  const long threads = statusField("Threads");
  const std::size_t maps = mappings();

  // Thousands of short connections, each refused.
  std::atomic<int> refused{0};
  inParallel(4000, 4, [&](int) {
    RawHttpClient c(run.port());
    c.send("GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
    refused += statusOf(c.read()) == 403;
  });
  EXPECT_EQ(refused, 4000);
  EXPECT_TRUE(answersWithinASecond(run));

  // Idle sockets, many more than the bridge serves at once.
  std::vector<RawHttpClient> idle;
  for (int i = 0; i < idleCount_; ++i) idle.emplace_back(run.port());
  EXPECT_TRUE(answersWithinASecond(run)) << "idle sockets hold the bridge";

  // More event streams than allowed; then their pages go.
  {
    std::vector<RawHttpClient> streams;
    int connected = 0;
    for (int i = 0; i < 40; ++i) {
      streams.emplace_back(run.port(), 2s);
      streams.back().send("GET /bridge/events?token=" + run.token() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(run.port()) + "\r\n\r\n");
      connected += base::hasSuffix(streams.back().read("\n\n"), ": connected\n\n");
    }
    EXPECT_EQ(connected, 16);
    EXPECT_TRUE(answersWithinASecond(run));
  }

  // Big bodies: strangers' refused on the head while they are still being sent, the
  // token holder's capped at 1 MiB.
  std::atomic<int> strangers{0}, tooBig{0}, big{0};
  long peak = 0;
  {
    std::vector<RawHttpClient> senders;
    for (int i = 0; i < 20; ++i) senders.emplace_back(run.port());
    inParallel(20, 20, [&](int i) {
      auto& c = senders[static_cast<std::size_t>(i)];
      if (!c.send(head(run, false, 16 << 20))) return;
      for (int m = 0; m < 16 && c.send(mebibyte); ++m) {
      }
      strangers += statusOf(c.read("\r\n\r\n")) == 401;
    });
    peak = statusField("VmRSS");  // every stranger's body sent, their connections still open
  }
  EXPECT_EQ(strangers, 20);
  EXPECT_LT(peak - rss, 64 * 1024) << "strangers' bodies were held in memory";
  inParallel(20, 20, [&](int i) {
    RawHttpClient c(run.port());
    if (i % 2 == 0) {
      c.send(head(run, true, 2 << 20));
      tooBig += statusOf(c.read("\r\n\r\n")) == 413;
    } else {
      c.send(head(run, true, fullCall.size()) + fullCall);
      big += statusOf(c.read("\r\n\r\n")) == 200;
    }
  });
  EXPECT_EQ(tooBig, 10);
  EXPECT_EQ(big, 10);
  EXPECT_TRUE(answersWithinASecond(run));

  // Deeply nested calls from the token holder.
  std::atomic<int> shallowed{0};
  inParallel(20, 20, [&](int) {
    RawHttpClient c(run.port());
    c.send(head(run, true, deep.size()) + deep);
    shallowed += statusOf(c.read("\r\n\r\n")) == 400;
  });
  EXPECT_EQ(shallowed, 20);
  EXPECT_TRUE(answersWithinASecond(run));

  // All gone: the bridge lets go of what the flood made it hold. A stream opened now
  // finds the sixteen whose pages went and ends them.
  idle.clear();
  {
    RawHttpClient page(run.port(), 2s);
    page.send("GET /bridge/events?token=" + run.token() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
              std::to_string(run.port()) + "\r\n\r\n");
    EXPECT_TRUE(base::hasSuffix(page.read("\n\n"), ": connected\n\n"));
  }
  EXPECT_TRUE(answersWithinASecond(run));
  EXPECT_TRUE(base::pollUntil([&] { return statusField("Threads") <= threads + 3; }, 10s, 20ms))
      << statusField("Threads") << " threads, " << threads << " before";
  EXPECT_LT(mappings(), maps + 500) << "stacks of finished connections pile up";
  EXPECT_LT(residentKiB() - rss, 32 * 1024) << "resident memory did not come back";
}

// A local user without the token: 64 connections that pipeline requests for the page's
// script and take the answers a byte at a time, each opened again as soon as the bridge
// drops it. While the flood holds every place strangers may take, the page's calls are
// still answered within a second.
TEST_F(Flood, SlowReadersDoNotStarveThePage) {
  // A front-end bundle of the usual size: the answers to one connection's requests fill
  // the socket buffers long before the bridge closes it.
  const std::string bundle(512 * 1024, 'j');
  std::vector<shell::Asset> withBundle = assets();
  withBundle.push_back({"/app.js", "text/javascript; charset=utf-8", bundle});
  HeadlessRun run({}, bindings(), {}, withBundle);
  ASSERT_FALSE(run.token().empty());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(run.port()) + "\r\n";
  std::string pipelined;
  for (int i = 0; i < 200; ++i) pipelined += "GET /app.js HTTP/1.1\r\n" + host + "\r\n";

  std::atomic<bool> stop{false};
  std::atomic<long> bytesTaken{0};
  std::thread flood([&] {
    auto open = [&] {
      auto c = std::make_unique<RawHttpClient>(run.port());
      c->send(pipelined);
      return c;
    };
    std::vector<std::unique_ptr<RawHttpClient>> conns;
    for (int i = 0; i < 64; ++i) conns.push_back(open());
    while (!stop) {
      for (auto& c : conns) {
        char byte;
        ssize_t n = ::recv(c->fd(), &byte, 1, MSG_DONTWAIT);
        if (n > 0) ++bytesTaken;
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) c = open();
      }
      std::this_thread::sleep_for(20ms);  // the attacker's pace, not a wait for the bridge
    }
  });
  base::ScopeGuard endFlood([&] {
    stop = true;
    flood.join();
  });

  auto strangerTurnedAway = [&] {
    RawHttpClient c(run.port(), 2s);
    c.send("GET /kelvo-bridge.js HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    return statusOf(c.read("\r\n\r\n")) == 503;
  };
  ASSERT_TRUE(base::pollUntil(strangerTurnedAway, 30s, 50ms)) << "the flood never held the bridge";
  EXPECT_GT(bytesTaken, 0) << "the flood read nothing";
  // A sanitizer's own slowness gets more time; the call must be answered all the same.
  const base::Duration limit = kSanitized ? 10s : 1s;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(answersWithinASecond(run, limit)) << "call " << i;
}

}  // namespace
