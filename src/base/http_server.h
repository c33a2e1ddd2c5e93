// A small HTTP/1.1 server for loopback use: the headless bridge and the stand-in servers.
// One thread per connection, up to a cap; requests with Content-Length bodies, plain or
// streamed (server-sent events) responses. Not for the open internet, but every local
// user may connect, so it holds its own against a hostile one: bounded connections, head
// and body sizes, deadlines for reading requests and for writing answers, a bounded
// number of requests per connection, connections kept for privileged callers, a screen
// that refuses a request before its body is read.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"

namespace base {

struct ServerRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // target without the query, percent-decoded
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::map<std::string, std::string> query;    // decoded; the first value wins
  std::map<std::string, std::string> headers;  // lower-case names
  std::size_t contentLength = 0;
  std::string body;
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// Writes a streamed response body; false once the client has gone.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual bool write(std::string_view chunk) = 0;
  // True once the client has closed its side or the connection failed; callable from
  // any thread.
  virtual bool closed() const = 0;
};

struct ServerResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, headers are sent without a length and this function writes the body until
  // it returns; the connection closes afterwards.
  std::function<void(ResponseStream&)> stream;

  static ServerResponse text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
  static ServerResponse json(int status, std::string body);
};

struct ServerOptions {
  std::size_t maxHeaderBytes = 64 * 1024;
  std::size_t maxBodyBytes = 16 * 1024 * 1024;  // larger announced bodies get 413 unread
  // Connections served at once. At the cap a new one takes the place of the connection
  // that has waited longest for a request; when every one is busy it gets 503.
  int maxConnections = 128;
  // From the connection's start, or the end of the previous answer, to the end of the
  // request's head; and from there to the end of its body.
  Duration headerTimeout = std::chrono::seconds(10);
  Duration bodyTimeout = std::chrono::seconds(60);
  // An answer (a streamed one: each of its writes) must be written whole within this
  // long; a client that reads slower, even one that keeps taking a byte at a time, is
  // dropped.
  Duration sendTimeout = std::chrono::seconds(30);
  // Requests answered on one connection; the last answer closes it, so requests piled up
  // on one connection buy a bounded amount of work.
  int maxRequestsPerConnection = 1000;
  // Connections only privileged requests may take: a request that `privileged` does not
  // accept (every request, without it) is served only while fewer than
  // maxConnections - reservedConnections connections serve such requests, and is
  // answered 503 otherwise. Decided on the request's head.
  int reservedConnections = 0;
  std::function<bool(const ServerRequest&)> privileged;
  // Sees each request with its line and headers only, before the body is read; a response
  // returned here is sent at once and the connection closed without reading the body.
  std::function<std::optional<ServerResponse>(const ServerRequest&)> screen;
};

class HttpServer {
 public:
  using Handler = std::function<ServerResponse(const ServerRequest&)>;
  explicit HttpServer(Handler handler, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (port 0 picks a free one) and starts serving.
  Result<void> listen(const std::string& host, int port);
  int port() const { return port_; }
  std::string baseURL() const;  // "http://127.0.0.1:PORT"
  // Closes every connection and waits for the handlers and streams in flight.
  void stop();

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
    bool waiting = true;  // no request under way: may give way to a new connection
    bool evicted = false;
    bool privileged = false;  // the request under way is a privileged one
  };
  enum class Admission { Serve, Evicted, Busy };

  void acceptLoop(std::stop_token stop);
  void admit(int fd);
  void reapLocked();
  void serve(Connection& conn);
  Admission beginRequest(Connection& conn, bool privileged);
  void endRequest(Connection& conn);

  Handler handler_;
  ServerOptions options_;
  UniqueFd listenFd_;
  WakeEvent wake_;
  UniqueFd spareFd_;  // given up to accept and drop a connection when descriptors run out
  int port_ = 0;
  std::string host_;
  std::atomic<bool> stopping_{false};
  std::jthread acceptThread_;
  std::mutex mu_;
  std::list<Connection> connections_;
};

}  // namespace base
