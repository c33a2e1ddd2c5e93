// macOS: the default binding with one datagram per system call (no recvmmsg there).
// Built and untested here (the product's macOS build).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/format.h"
#include "wgengine/bind.h"

namespace wgengine {

namespace {

// 7 << 20 is 7 MiB, asked for both the receive and the send buffer.
constexpr int kSocketBuffer = 7 << 20;

// One IPv6 socket with IPv6-only off carries IPv4 peers too, as mapped addresses. receive waits on
// the socket and the wake event together; close sets closed_ and signals the event.
class DarwinBind final : public Bind {
 public:
  base::Result<std::uint16_t> open(std::uint16_t port) override {
    // Dropping the old socket and clearing closed_ lets open run again after close.
    fd_.reset();
    closed_ = false;
    // The wake-up that lets close() end a receive blocked in poll: made with the first
    // socket, emptied of the last close()'s on every open.
    if (wake_.fd() < 0) {
      auto wake = base::WakeEvent::make();
      if (!wake) return base::fail(wake.error());
      wake_ = std::move(*wake);
    }
    wake_.drain();
    base::UniqueFd owned(::socket(AF_INET6, SOCK_DGRAM, 0));
    if (!owned) return base::fail(base::sysError("socket", "udp", errno));
    int fd = owned.get();
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    int size = kSocketBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in6 sin6{};
    // The BSD sockaddr carries its own length, which bind expects to be set.
    sin6.sin6_len = sizeof sin6;
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) < 0) {
      return base::fail(base::sysError("bind", base::sprintf("udp port %d", port), errno));
    }
    // When port was 0, the kernel chose one; getsockname reads it back.
    socklen_t len = sizeof sin6;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin6), &len);
    // fd_ is set only after bind succeeds, so a failed open leaves no socket and receive reports
    // "bind closed".
    fd_ = std::move(owned);
    return ntohs(sin6.sin6_port);
  }

  base::Result<std::size_t> receive(std::span<Packet> packets) override {
    for (;;) {
      if (closed_.load() || !fd_) return base::failf("bind closed");
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
      // An EINTR from poll falls through to the nonblocking reads; if they find nothing, the outer
      // loop polls again.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::fail(base::sysError("poll", "udp", errno));
      // Checked again because close wakes poll through the wake event.
      if (closed_.load()) return base::failf("bind closed");
      std::size_t n = 0;
      // Each nonblocking recvfrom reads one datagram into the packet's own buffer, until none is
      // left or the span is full.
      while (n < packets.size()) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t r = ::recvfrom(fd_.get(), packets[n].data, kBufferSize, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (r < 0) break;
        packets[n].offset = 0;
        packets[n].length = static_cast<std::size_t>(r);
        // No local-address record is asked for here, so the endpoint has no source.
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
      // The socket is always dual-stack here, so true is passed, as Linux passes dualStack_.
      unsigned len = p.endpoint.toSockaddr(to, true);
      reinterpret_cast<sockaddr*>(&to)->sa_len = static_cast<std::uint8_t>(len);
      ::sendto(fd_.get(), p.bytes(), p.length, 0, reinterpret_cast<sockaddr*>(&to), len);
    }
    return {};
  }

  // Nothing is stored; the call always succeeds.
  base::Result<void> setMark(std::uint32_t) override { return {}; }  // no fwmark on macOS

  void close() override {
    // exchange makes close idempotent: only the first call signals the wake event, and open drains
    // it.
    if (!closed_.exchange(true)) wake_.wake();
  }

 private:
  base::UniqueFd fd_;
  base::WakeEvent wake_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<Bind> createDefaultBind() { return std::make_unique<DarwinBind>(); }

}  // namespace wgengine
