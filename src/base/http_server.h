// A small HTTP/1.1 server for loopback use: the headless bridge and the stand-in servers.
// One thread per connection, requests with Content-Length bodies, plain or streamed
// (server-sent events) responses. Not for the open internet.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace base {

struct ServerRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // target without the query, percent-decoded
  std::map<std::string, std::string> query;    // decoded; the first value wins
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const;
};

// Writes a streamed response body; false once the client has gone.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual bool write(std::string_view chunk) = 0;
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

class HttpServer {
 public:
  using Handler = std::function<ServerResponse(const ServerRequest&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (port 0 picks a free one) and starts serving.
  Result<void> listen(const std::string& host, int port);
  int port() const { return port_; }
  std::string baseURL() const;  // "http://127.0.0.1:PORT"
  void stop();

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::string host_;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
};

std::string percentDecode(std::string_view s, bool plusIsSpace);

}  // namespace base
