#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "wgengine/bind.h"

namespace wgengine {

namespace {

constexpr int kSocketBuffer = 7 << 20;

class LinuxBind final : public Bind {
 public:
  LinuxBind() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~LinuxBind() override {
    closeSocket();
    if (wake_ >= 0) ::close(wake_);
  }

  base::Result<std::uint16_t> open(std::uint16_t port) override {
    closeSocket();
    closed_ = false;
    std::uint64_t drain;
    while (::read(wake_, &drain, sizeof drain) > 0) {
    }
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    dualStack_ = fd >= 0;
    if (fd >= 0) {
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    } else {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return base::fail(base::sysError("socket", "udp", errno));
    }
    for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
      int size = kSocketBuffer;
      if (::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size) < 0) {
        ::setsockopt(fd, SOL_SOCKET, opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF, &size, sizeof size);
      }
    }
    if (mark_ != 0) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_);
    sockaddr_storage ss{};
    socklen_t len;
    if (dualStack_) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(port);
      sin6->sin6_addr = in6addr_any;
      len = sizeof(sockaddr_in6);
    } else {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(port);
      len = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
      int err = errno;
      ::close(fd);
      return base::fail(base::sysError("bind", base::sprintf("udp port %d", port), err));
    }
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    fd_ = fd;
    return Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&ss)).port;
  }

  base::Result<std::size_t> receive(std::span<Packet> packets) override {
    std::size_t count = std::min(packets.size(), kMaxBatch);
    mmsghdr msgs[kMaxBatch];
    iovec iovs[kMaxBatch];
    sockaddr_storage addrs[kMaxBatch];
    for (;;) {
      if (closed_.load() || fd_ < 0) return base::failf("bind closed");
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::sysError("poll", "udp", errno));
      }
      if (closed_.load()) return base::failf("bind closed");
      for (std::size_t i = 0; i < count; ++i) {
        iovs[i] = {packets[i].data, kBufferSize};
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
      }
      int n = ::recvmmsg(fd_, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) continue;
        return base::fail(base::sysError("recvmmsg", "udp", errno));
      }
      for (int i = 0; i < n; ++i) {
        packets[i].offset = 0;
        packets[i].length = msgs[i].msg_len;
        packets[i].endpoint = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&addrs[i]));
      }
      if (n > 0) return static_cast<std::size_t>(n);
    }
  }

  // Runs of datagrams to one endpoint go out as one UDP segmentation-offload send where
  // the kernel has it: equal sizes, the last one possibly shorter.
  base::Result<void> send(std::span<Packet> packets) override {
    constexpr std::size_t kMaxSegments = 64;
    constexpr std::size_t kMaxGsoBytes = 65000;
    mmsghdr msgs[kMaxBatch];
    iovec iovs[kMaxBatch];
    sockaddr_storage addrs[kMaxBatch];
    alignas(cmsghdr) char controls[kMaxBatch][CMSG_SPACE(sizeof(std::uint16_t))];
    int fd = fd_;
    if (fd < 0) return base::failf("bind closed");
    bool gso = gso_.load(std::memory_order_relaxed);
    std::size_t i = 0;
    while (i < packets.size()) {
      std::size_t used = 0, iov = 0;
      while (i < packets.size() && used < kMaxBatch && iov < kMaxBatch) {
        Packet& first = packets[i];
        if (!first.endpoint.valid() || (first.endpoint.family == 6 && !dualStack_)) {
          ++i;
          continue;
        }
        mmsghdr& m = msgs[used];
        std::memset(&m, 0, sizeof m);
        m.msg_hdr.msg_iov = &iovs[iov];
        m.msg_hdr.msg_name = &addrs[used];
        m.msg_hdr.msg_namelen = first.endpoint.toSockaddr(addrs[used], dualStack_);
        std::size_t segment = first.length, count = 0, bytes = 0;
        while (i < packets.size() && iov < kMaxBatch && count < (gso ? kMaxSegments : 1)) {
          Packet& p = packets[i];
          if (count > 0 && (!(p.endpoint == first.endpoint) || p.length > segment || bytes + p.length > kMaxGsoBytes)) break;
          iovs[iov++] = {p.bytes(), p.length};
          bytes += p.length;
          ++count;
          ++i;
          if (p.length < segment) break;  // a shorter one ends the run
        }
        m.msg_hdr.msg_iovlen = count;
        if (count > 1) {
          m.msg_hdr.msg_control = controls[used];
          m.msg_hdr.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
          cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
          std::uint16_t size = static_cast<std::uint16_t>(segment);
          std::memcpy(CMSG_DATA(c), &size, sizeof size);
        }
        ++used;
      }
      std::size_t sent = 0;
      while (sent < used) {
        int n = ::sendmmsg(fd, msgs + sent, static_cast<unsigned>(used - sent), 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == ENOBUFS) {
            pollfd pfd{fd, POLLOUT, 0};
            ::poll(&pfd, 1, 100);
            continue;
          }
          if ((errno == EIO || errno == EINVAL) && msgs[sent].msg_hdr.msg_controllen != 0) {
            // No segmentation offload here: send this run datagram by datagram from now on.
            gso_ = false;
            mmsghdr& m = msgs[sent];
            for (std::size_t k = 0; k < m.msg_hdr.msg_iovlen; ++k) {
              msghdr one{};
              one.msg_name = m.msg_hdr.msg_name;
              one.msg_namelen = m.msg_hdr.msg_namelen;
              one.msg_iov = &m.msg_hdr.msg_iov[k];
              one.msg_iovlen = 1;
              ::sendmsg(fd, &one, 0);
            }
          }
          // An unreachable destination fails only its own datagrams.
          ++sent;
          continue;
        }
        sent += static_cast<std::size_t>(n);
      }
    }
    return {};
  }

  base::Result<void> setMark(std::uint32_t mark) override {
    mark_ = mark;
    if (fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_) < 0) {
      return base::fail(base::sysError("setsockopt", "SO_MARK", errno));
    }
    return {};
  }

  void close() override {
    if (!closed_.exchange(true)) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t r = ::write(wake_, &one, sizeof one);
    }
  }

 private:
  void closeSocket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  int wake_;
  bool dualStack_ = false;
  std::uint32_t mark_ = 0;
  std::atomic<bool> gso_{std::getenv("KELVO_WG_NO_OFFLOAD") == nullptr};
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<Bind> createDefaultBind() { return std::make_unique<LinuxBind>(); }

}  // namespace wgengine
