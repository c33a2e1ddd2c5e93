/*
 * Tests the HTTP client against local servers: base::HttpServer, raw socket servers and TLS test
 * servers, each on 127.0.0.1. Every test fetches and checks the status, body and headers, or the
 * error's exact message, worded the way Go's net/http words it. Failures are of two kinds. Those
 * after the answer's headers must carry BodyReadFailed, and a body over maxBody must carry
 * BodyTooLarge unless truncateAtMax asks for a cut instead.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/http_server.h"
#include "http/client.h"
#include "support/raw_server.h"

using namespace std::chrono_literals;

namespace {

TEST(Http, RoundTripWithHeadersAndBody) {
  base::HttpServer server([](const base::ServerRequest& r) {
    // The handler echoes the Authorization header, the body and the query value k. At 713 it puts
    // the decoded path in X-Echo.
    auto resp = base::ServerResponse::json(201, "{\"auth\":\"" + r.header("authorization") + "\",\"body\":\"" + r.body +
                                                    "\",\"q\":\"" + r.query.at("k") + "\"}");
    resp.headers.emplace_back("X-Echo", r.path);
    resp.headers.emplace_back("X-Accept", r.headers.contains("accept") ? "[" + r.header("accept") + "]" : "none");
    return resp;
  });
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  // "/a%20b" must reach the handler as "/a b", and "k=v+w" as "v w".
  auto r = http::fetch({.method = "POST", .url = server.baseURL() + "/a%20b?k=v+w",
                         .headers = {{"Authorization", "Bearer t"}}, .body = "hi"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"auth":"Bearer t","body":"hi","q":"v w"})");
  EXPECT_EQ(r->header("x-echo"), "/a b");
  EXPECT_EQ(r->header("x-accept"), "none");  // no default Accept, as Go sends none
  auto withAccept = http::fetch({.url = server.baseURL() + "/?k=1", .headers = {{"Accept", "application/json"}}});
  ASSERT_TRUE(withAccept);
  EXPECT_EQ(withAccept->header("x-accept"), "[application/json]");
}

TEST(Http, BodyCapIsEnforcedWhileReading) {
  base::HttpServer server([](const base::ServerRequest&) {
    base::ServerResponse resp;  // streamed: no length announced up front
    resp.stream = [](base::ResponseStream& s) {
      std::string block(64 * 1024, 'x');
      // 64 blocks of 64 KiB make 4 MiB. The loop stops early once a write fails after the client
      // hangs up.
      for (int i = 0; i < 64 && s.write(block); ++i) {
      }
    };
    return resp;
  });
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  // No length is announced, so the 100 KiB cap can only be hit while reading.
  auto r = http::fetch({.url = server.baseURL(), .maxBody = 100 * 1024});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().is<http::BodyTooLarge>(), nullptr);
}

TEST(Http, OverallTimeoutAndRefusedConnection) {
  base::HttpServer server([](const base::ServerRequest&) {
    // The handler sleeps 2s, so the 200ms timeout fires first.
    std::this_thread::sleep_for(2s);
    return base::ServerResponse::text(200, "late");
  });
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  auto slow = http::fetch({.url = server.baseURL(), .timeout = 200ms});
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().message().find("Get \"" + server.baseURL() + "\""), std::string::npos);
  int port = server.port();
  // Stopping frees the port, so the next fetch reaches a closed port and is refused.
  server.stop();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto refused = http::fetch({.method = "POST", .url = url, .timeout = 2s});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Post \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(Http, UnresolvedHostAndEmptyAnswerReadLikeGo) {
  // The .invalid top-level name is reserved and never resolves.
  auto unresolved = http::fetch({.url = "http://no-such-host.invalid/", .timeout = 5s});
  ASSERT_FALSE(unresolved);
  EXPECT_NE(unresolved.error().message().find(": dial tcp: lookup no-such-host.invalid: no such host"),
            std::string::npos)
      << unresolved.error().message();

  // A server that reads the request and closes without a word.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Reading up to the blank line after the headers makes sure the request was fully sent before
  // the close. The client then sees EOF with no reply.
  std::thread closer([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c);
  });
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto empty = http::fetch({.url = url, .timeout = 5s});
  // Joined before closing fd so accept is never left waiting on a closed socket.
  closer.join();
  ::close(fd);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Get \"" + url + "\": EOF");
}

// Real failures, worded by libcurl's error code as Go words them: a certificate nobody
// vouches for, a body cut short over plain TCP and over TLS, headers and then silence, no
// answer at all, a redirect to nowhere. Failures after the answer's headers carry
// BodyReadFailed; the others do not.
TEST(Http, RealFailuresReadLikeGo) {
  using testsupport::RawServer;
  testsupport::TlsServer tls, tlsCut("cut");
  ASSERT_EQ(tls.error(), "");
  ASSERT_EQ(tlsCut.error(), "");
  // Announces 100 bytes but sends only 10.
  const std::string cutAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
  RawServer cut(cutAnswer), silentBody("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", RawServer::After::Hold),
      silent("", RawServer::After::Hold), nowhere("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x\r\n"
                                                  "Content-Length: 0\r\n\r\n");
  for (auto* s : {&cut, &silentBody, &silent, &nowhere}) ASSERT_TRUE(s->ready());
  struct Case {
    const char* name;
    http::Request req;
    std::string detail;
    bool readFailure;
  } cases[] = {
      {"self-signed certificate", {.url = tls.baseURL() + "/"},
       "tls: failed to verify certificate: x509: certificate signed by unknown authority", false},
      {"body cut short", {.url = cut.baseURL() + "/"}, "unexpected EOF", true},
      {"body cut short over TLS", {.url = tlsCut.baseURL() + "/", .caFile = tlsCut.cert()}, "unexpected EOF", true},
      {"body never comes", {.url = silentBody.baseURL() + "/", .timeout = 300ms},
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)", true},
      {"no answer", {.url = silent.baseURL() + "/", .timeout = 300ms},
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)", false},
      {"redirect to nowhere", {.url = nowhere.baseURL() + "/"},
       "dial tcp 127.0.0.1:1: connect: connection refused", false},
  };
  for (const auto& c : cases) {
    auto r = http::fetch(c.req);
    ASSERT_FALSE(r) << c.name << ": " << r->status;
    EXPECT_EQ(r.error().message(), "Get \"" + c.req.url + "\": " + c.detail) << c.name;
    // Only the cut-body and never-sent-body cases fail after the headers, so only they carry
    // BodyReadFailed.
    EXPECT_EQ(r.error().is<http::BodyReadFailed>() != nullptr, c.readFailure) << c.name;
  }
  // The same servers answer when nothing is wrong with the request.
  auto trusted = http::fetch({.url = tls.baseURL() + "/", .caFile = tls.cert()});
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->body, "ok");
}

TEST(Http, TruncateAtMaxCutsTheBodyInsteadOfFailing) {
  base::HttpServer server([](const base::ServerRequest& r) {
    if (r.path == "/announced") return base::ServerResponse::text(200, std::string(300 * 1024, 'a'));
    base::ServerResponse resp;
    resp.stream = [](base::ResponseStream& s) {
      std::string block(64 * 1024, 'x');
      for (int i = 0; i < 64 && s.write(block); ++i) {
      }
    };
    return resp;
  });
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  for (std::string path : {"/announced", "/streamed"}) {
    // A cap of 100 KiB plus 7 falls off the 64 KiB block boundaries. Both the announced 300 KiB
    // body and the streamed one must be cut to exactly that size.
    auto r = http::fetch({.url = server.baseURL() + path, .maxBody = 100 * 1024 + 7, .truncateAtMax = true});
    ASSERT_TRUE(r) << path << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), 100u * 1024 + 7) << path;
  }
  // A 1 MiB cap is above 300 KiB, so the body comes back whole.
  auto small = http::fetch({.url = server.baseURL() + "/announced", .maxBody = 1 << 20, .truncateAtMax = true});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body.size(), 300u * 1024);
}

}  // namespace
