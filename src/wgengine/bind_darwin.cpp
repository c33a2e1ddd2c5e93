// macOS: the default binding with one datagram per system call (no recvmmsg there).
// Built and untested here (the product's macOS build).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "wgengine/bind.h"

namespace wgengine {

namespace {

constexpr int kSocketBuffer = 7 << 20;

class DarwinBind final : public Bind {
 public:
  DarwinBind() {
    int p[2];
    if (::pipe(p) == 0) {
      wakeRead_ = p[0];
      wakeWrite_ = p[1];
    }
  }
  ~DarwinBind() override {
    if (fd_ >= 0) ::close(fd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  base::Result<std::uint16_t> open(std::uint16_t port) override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    closed_ = false;
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return base::fail(base::sysError("socket", "udp", errno));
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    int size = kSocketBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in6 sin6{};
    sin6.sin6_len = sizeof sin6;
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) < 0) {
      int err = errno;
      ::close(fd);
      return base::fail(base::sysError("bind", base::sprintf("udp port %d", port), err));
    }
    socklen_t len = sizeof sin6;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin6), &len);
    fd_ = fd;
    return ntohs(sin6.sin6_port);
  }

  base::Result<std::size_t> receive(std::span<Packet> packets) override {
    for (;;) {
      if (closed_.load() || fd_ < 0) return base::failf("bind closed");
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::fail(base::sysError("poll", "udp", errno));
      if (closed_.load()) return base::failf("bind closed");
      std::size_t n = 0;
      while (n < packets.size()) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t r = ::recvfrom(fd_, packets[n].data, kBufferSize, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (r < 0) break;
        packets[n].offset = 0;
        packets[n].length = static_cast<std::size_t>(r);
        packets[n].endpoint = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&from));
        ++n;
      }
      if (n > 0) return n;
    }
  }

  base::Result<void> send(std::span<Packet> packets) override {
    for (Packet& p : packets) {
      if (!p.endpoint.valid()) continue;
      sockaddr_storage to{};
      unsigned len = p.endpoint.toSockaddr(to, true);
      reinterpret_cast<sockaddr*>(&to)->sa_len = static_cast<std::uint8_t>(len);
      ::sendto(fd_, p.bytes(), p.length, 0, reinterpret_cast<sockaddr*>(&to), len);
    }
    return {};
  }

  base::Result<void> setMark(std::uint32_t) override { return {}; }  // no fwmark on macOS

  void close() override {
    if (!closed_.exchange(true)) {
      char one = 1;
      [[maybe_unused]] ssize_t r = ::write(wakeWrite_, &one, 1);
    }
  }

 private:
  int fd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<Bind> createDefaultBind() { return std::make_unique<DarwinBind>(); }

}  // namespace wgengine
