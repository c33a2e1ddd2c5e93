// The one HTTP client (libcurl): an overall time limit per request, a cap on the body
// enforced while reading, headers in and out, never retried. Redirects are followed, but
// a request that started on https is never redirected to http.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time_types.h"

namespace http {

using base::Duration;
using base::Result;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // no "Accept" is sent unless set here
  std::string body;
  Duration timeout = std::chrono::seconds(30);
  std::size_t maxBody = 1 << 20;
  // When set, a longer body is cut to maxBody (the rest is not read) instead of failing.
  bool truncateAtMax = false;
  // When set, the body goes here chunk by chunk instead of into the response (downloads);
  // returning false aborts the transfer with the sink's error.
  std::function<Result<void>(std::string_view)> sink;
  // When set, called after each chunk of the body with the bytes read so far and the
  // length the answer announced (0 when it announced none, or a compressed one).
  std::function<void(std::size_t received, std::size_t announced)> progress;
  // A PEM file of the certificate authorities to trust instead of the system's (tests'
  // loopback TLS servers).
  std::string caFile;
};

struct Response {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names; the last value wins
  std::string header(const std::string& name) const;
};

// Record on errors caused by the body cap, so callers can tell it apart.
struct BodyTooLarge {
  std::size_t limit = 0;
};

// Record on errors that came while reading the body, after the answer's status and
// headers (a connection cut short, the time limit), so callers can tell a read failure
// from a request that got no answer.
struct BodyReadFailed {};

// Transport and read failures are errors; any HTTP status is a response. Their texts read
// like Go's net/http ("Get \"URL\": dial tcp 127.0.0.1:1: connect: connection refused",
// "...: tls: failed to verify certificate: x509: ...", "...: unexpected EOF", "...: EOF",
// "...: context deadline exceeded (Client.Timeout ...)"), which callers match to tell a
// network failure from a refusal.
Result<Response> fetch(const Request& req);

}  // namespace http
