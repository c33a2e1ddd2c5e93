#include "base/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"

namespace base {

namespace {

constexpr std::size_t kMaxHeader = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

class SocketStream final : public ResponseStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  bool write(std::string_view chunk) override {
    if (closed_) return false;
    if (!sendAll(fd_, chunk)) closed_ = true;
    return !closed_;
  }
  bool closed() const override {
    if (closed_) return true;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
    return false;
  }

 private:
  int fd_;
  bool closed_ = false;
};

}  // namespace

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string ServerRequest::header(const std::string& name) const {
  auto it = headers.find(toLowerASCII(name));
  return it == headers.end() ? "" : it->second;
}

ServerResponse ServerResponse::text(int status, std::string body, std::string contentType) {
  ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(contentType));
  return r;
}

ServerResponse ServerResponse::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {}

HttpServer::~HttpServer() { stop(); }

Result<void> HttpServer::listen(const std::string& host, int port) {
  host_ = host;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return fail(sysError("socket", "", errno));
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::close(listenFd_);
    listenFd_ = -1;
    return fail(Error("listen: invalid IPv4 address " + quote(host)));
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    int e = errno;
    ::close(listenFd_);
    listenFd_ = -1;
    return fail(sysError("listen tcp", host + ":" + std::to_string(port), e));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return {};
}

std::string HttpServer::baseURL() const { return "http://" + host_ + ":" + std::to_string(port_); }

void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void HttpServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    int pr = ::poll(&p, 1, 200);
    if (pr <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpServer::serve(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buf;
  char chunk[16384];
  bool keepOpen = true;
  while (keepOpen && !stopping_) {
    std::size_t headerEnd;
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHeader) {
        keepOpen = false;
        break;
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        keepOpen = false;
        break;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    if (!keepOpen) break;
    ServerRequest req;
    auto lines = split(std::string_view(buf).substr(0, headerEnd), "\r\n");
    auto first = fields(lines[0]);
    if (first.size() < 2) break;
    req.method = first[0];
    req.target = first[1];
    for (std::size_t i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      req.headers[toLowerASCII(trimSpace(lines[i].substr(0, colon)))] = trimSpace(lines[i].substr(colon + 1));
    }
    auto q = req.target.find('?');
    req.path = percentDecode(req.target.substr(0, q), false);
    if (q != std::string::npos) {
      for (const auto& kv : split(req.target.substr(q + 1), "&")) {
        if (kv.empty()) continue;
        auto eq = kv.find('=');
        std::string k = percentDecode(kv.substr(0, eq), true);
        std::string v = eq == std::string::npos ? "" : percentDecode(kv.substr(eq + 1), true);
        req.query.emplace(k, v);
      }
    }
    std::size_t length = 0;
    if (auto cl = req.header("content-length"); !cl.empty()) length = std::strtoull(cl.c_str(), nullptr, 10);
    if (length > kMaxBody) {
      sendAll(fd, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    buf.erase(0, headerEnd + 4);
    while (buf.size() < length) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        keepOpen = false;
        break;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    if (!keepOpen) break;
    req.body = buf.substr(0, length);
    buf.erase(0, length);

    ServerResponse resp = handler_(req);
    std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
    for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
    if (resp.stream) {
      head += "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";
      if (!sendAll(fd, head)) break;
      SocketStream stream(fd);
      resp.stream(stream);
      break;
    }
    bool close = toLowerASCII(req.header("connection")) == "close";
    head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    if (!sendAll(fd, head) || (req.method != "HEAD" && !sendAll(fd, resp.body)) || close) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(mu_);
  ::close(fd);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
}

}  // namespace base
