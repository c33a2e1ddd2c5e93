// A bare TCP client on loopback for tests that must send what an HTTP library would not:
// duplicate headers, a head without its body, half a head, nothing at all. Reads give up
// after the socket's receive timeout, so a server that never answers fails the test
// instead of hanging it.
//
//   testsupport::RawHttpClient c(port);
//   c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
//   std::string answer = c.read("\r\n\r\n");
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/parse_int.h"

namespace testsupport {

class RawHttpClient {
 public:
  explicit RawHttpClient(int port, std::chrono::milliseconds readTimeout = std::chrono::seconds(10)) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_) return;
    setReadTimeout(readTimeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd_.reset();
  }
  // A socket made but not yet connected (connect() later), for tests that must hold the
  // descriptor before a limit is lowered.
  struct Unconnected {};
  explicit RawHttpClient(Unconnected) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;
  RawHttpClient(RawHttpClient&& o) noexcept : fd_(std::move(o.fd_)) {}

  bool ok() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }

  bool connect(int port, std::chrono::milliseconds readTimeout = std::chrono::seconds(10)) {
    if (!fd_) return false;
    setReadTimeout(readTimeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  void setReadTimeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  bool send(std::string_view data) { return base::writeAll(fd_.get(), data).has_value(); }

  // Reads until `until` appears (when given), the server closes, or a read times out.
  std::string read(std::string_view until = {}) {
    std::string got;
    char buf[16384];
    while (until.empty() || got.find(until) == std::string::npos) {
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = n == 0 || errno == ECONNRESET;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  // Reads everything up to the server's close; true when it closed within the timeout.
  bool closedByServer() {
    read();
    return closed_;
  }
  // Whether a read so far ended at the server's close.
  bool sawClose() const { return closed_; }

  // Waits up to `limit` for something to read (data or a close).
  bool waitReadable(std::chrono::milliseconds limit) const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  // True when something (data or a close) is waiting to be read right now.
  bool readable() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  void close() { fd_.reset(); }

 private:
  base::UniqueFd fd_;
  bool closed_ = false;
};

// The status code of an HTTP answer's first line, 0 when there is none.
inline int statusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return base::parseInt<int>(std::string_view(answer).substr(9, 3)).value_or(0);
}

}  // namespace testsupport
