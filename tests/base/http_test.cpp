/*
 * Runs base::httpDo against a base::HttpServer on a loopback port that listen picks. The tests
 * cover a full round trip, a body cap on a streamed answer, an overall timeout, a refused
 * connection, and the two escape helpers.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/http.h"
#include "base/http_server.h"

using namespace std::chrono_literals;

namespace {

// The handler echoes what the server decoded. The path's %20 becomes a space, and the query's +
// also becomes a space, so k=v+w reads as "v w".
TEST(Http, RoundTripWithHeadersAndBody) {
  base::HttpServer server([](const base::ServerRequest& r) {
    auto resp = base::ServerResponse::json(201, "{\"auth\":\"" + r.header("authorization") + "\",\"body\":\"" + r.body +
                                                    "\",\"q\":\"" + r.query.at("k") + "\"}");
    resp.headers.emplace_back("X-Echo", r.path);
    return resp;
  });
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  auto r = base::httpDo({.method = "POST", .url = server.baseURL() + "/a%20b?k=v+w",
                         .headers = {{"Authorization", "Bearer t"}}, .body = "hi"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"auth":"Bearer t","body":"hi","q":"v w"})");
  EXPECT_EQ(r->header("x-echo"), "/a b");
}

TEST(Http, BodyCapIsEnforcedWhileReading) {
  base::HttpServer server([](const base::ServerRequest&) {
    base::ServerResponse resp;  // streamed: no length announced up front
    resp.stream = [](base::ResponseStream& s) {
      std::string block(64 * 1024, 'x');
      // Sends at most 64 blocks of 64 KiB, 4 MiB in all, and stops as soon as write returns false.
      for (int i = 0; i < 64 && s.write(block); ++i) {
      }
    };
    return resp;
  });
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  // 100 KiB is far below the 4 MiB offered, so the call must fail with a BodyTooLarge error.
  auto r = base::httpDo({.url = server.baseURL(), .maxBody = 100 * 1024});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().is<base::BodyTooLarge>(), nullptr);
}

TEST(Http, OverallTimeoutAndRefusedConnection) {
  base::HttpServer server([](const base::ServerRequest&) {
    std::this_thread::sleep_for(2s);
    return base::ServerResponse::text(200, "late");
  });
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  // A 200ms limit against a handler that sleeps 2s; the error names the method and the quoted URL.
  auto slow = base::httpDo({.url = server.baseURL(), .timeout = 200ms});
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().message().find("Get \"" + server.baseURL() + "\""), std::string::npos);
  int port = server.port();
  server.stop();
  // Once stopped, nothing answers on the old port, so the request fails within its 2s.
  EXPECT_FALSE(base::httpDo({.url = "http://127.0.0.1:" + std::to_string(port), .timeout = 2s}));
}

TEST(Http, PathEscapeKeepsOneSegment) {
  // Slash, space, ? and # are all escaped, so the value stays one path segment; queryEscape writes
  // a space as +.
  EXPECT_EQ(base::pathEscape("key/../x y?#"), "key%2F..%2Fx%20y%3F%23");
  EXPECT_EQ(base::queryEscape("a b&c"), "a+b%26c");
}

}  // namespace
