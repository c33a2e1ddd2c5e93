// macOS: the default binding with one datagram per system call (no recvmmsg there).
// Replies leave from the address the peer wrote to, learned and set with the documented
// IP_PKTINFO / IPV6_PKTINFO control messages as the Linux binding does.
// Built and untested here (the product's macOS build).
#define __APPLE_USE_RFC_3542  // in6_pktinfo and IPV6_RECVPKTINFO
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

constexpr int kSocketBuffer = 7 << 20;
constexpr std::size_t kControlSpace = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));

// Records in `e` our address the datagram arrived on, and its interface.
void readLocalAddress(msghdr& m, Endpoint& e) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      e.sourceFamily = 4;
      std::memcpy(e.source.data(), &info.ipi_addr, 4);
      e.sourceInterface = static_cast<int>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      const auto* a = reinterpret_cast<const std::uint8_t*>(&info.ipi6_addr);
      bool mapped = IN6_IS_ADDR_V4MAPPED(&info.ipi6_addr);
      e.sourceFamily = mapped ? 4 : 6;
      std::memcpy(e.source.data(), mapped ? a + 12 : a, mapped ? 4 : 16);
      e.sourceInterface = static_cast<int>(info.ipi6_ifindex);
    }
  }
}

// Points m at `buf` holding one control message.
template <class Info>
void putControl(msghdr& m, char* buf, int level, int type, const Info& info) {
  std::memset(buf, 0, kControlSpace);
  m.msg_control = buf;
  m.msg_controllen = CMSG_SPACE(sizeof info);
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof info);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

// Points m at a control message that sends from the endpoint's source, through the
// interface it was learned on; none without a source.
void writeLocalAddress(msghdr& m, char* buf, const Endpoint& to) {
  m.msg_control = nullptr;
  m.msg_controllen = 0;
  if (!to.hasSource() || to.sourceFamily != to.family) return;
  if (to.family == 4) {
    in_pktinfo info{};
    std::memcpy(&info.ipi_spec_dst, to.source.data(), 4);
    info.ipi_ifindex = static_cast<unsigned>(to.sourceInterface);
    putControl(m, buf, IPPROTO_IP, IP_PKTINFO, info);
  } else {
    in6_pktinfo info{};
    std::memcpy(&info.ipi6_addr, to.source.data(), 16);
    info.ipi6_ifindex = static_cast<unsigned>(to.sourceInterface);
    putControl(m, buf, IPPROTO_IPV6, IPV6_PKTINFO, info);
  }
}

class DarwinBind final : public Bind {
 public:
  base::Result<std::uint16_t> open(std::uint16_t port) override {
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
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_RECVPKTINFO, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    sockaddr_in6 sin6{};
    sin6.sin6_len = sizeof sin6;
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) < 0) {
      return base::fail(base::sysError("bind", base::sprintf("udp port %d", port), errno));
    }
    socklen_t len = sizeof sin6;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin6), &len);
    fd_ = std::move(owned);
    return ntohs(sin6.sin6_port);
  }

  base::Result<std::size_t> receive(std::span<Packet> packets) override {
    for (;;) {
      if (closed_.load() || !fd_) return base::failf("bind closed");
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::fail(base::sysError("poll", "udp", errno));
      if (closed_.load()) return base::failf("bind closed");
      std::size_t n = 0;
      while (n < packets.size()) {
        Packet& p = packets[n];
        sockaddr_storage from{};
        iovec iov{p.data, kBufferSize};
        alignas(cmsghdr) char control[kControlSpace];
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t r = ::recvmsg(fd_.get(), &m, MSG_DONTWAIT);
        if (r < 0) break;
        p.offset = 0;
        p.length = static_cast<std::size_t>(r);
        p.endpoint = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&from));
        readLocalAddress(m, p.endpoint);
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
      iovec iov{p.bytes(), p.length};
      alignas(cmsghdr) char control[kControlSpace];
      msghdr m{};
      m.msg_name = &to;
      m.msg_namelen = len;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      writeLocalAddress(m, control, p.endpoint);
      if (::sendmsg(fd_.get(), &m, 0) < 0 && p.endpoint.hasSource() &&
          (errno == EADDRNOTAVAIL || errno == EINVAL || errno == ENETUNREACH)) {
        // Our address or its interface is gone: from what routing picks, and forgotten.
        p.endpoint.clearSource();
        writeLocalAddress(m, control, p.endpoint);
        ::sendmsg(fd_.get(), &m, 0);
      }
    }
    return {};
  }

  base::Result<void> setMark(std::uint32_t) override { return {}; }  // no fwmark on macOS

  void close() override {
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
