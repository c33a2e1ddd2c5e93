#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/fd.h"
#include "base/format.h"
#include "wgengine/bind.h"

namespace wgengine {

namespace {

constexpr int kSocketBuffer = 7 << 20;
// Room for the local-address control message of a received or sent datagram, and the
// segment size of a send.
constexpr std::size_t kPktinfoSpace = CMSG_SPACE(sizeof(in6_pktinfo)) > CMSG_SPACE(sizeof(in_pktinfo))
                                          ? CMSG_SPACE(sizeof(in6_pktinfo))
                                          : CMSG_SPACE(sizeof(in_pktinfo));
constexpr std::size_t kSendControlSpace = kPktinfoSpace + CMSG_SPACE(sizeof(std::uint16_t));
// A received datagram's local address and, when the kernel coalesced a run of them, the
// size of each (UDP_GRO).
constexpr std::size_t kReceiveControlSpace = kPktinfoSpace + CMSG_SPACE(sizeof(int));

// Records in `e` the local address the datagram arrived on; returns the size of the
// datagrams the kernel coalesced into this one, 0 when it is a single one. An IPv4
// datagram on the dual-stack socket brings both address records: the IPv6 one (the
// address mapped) is the one to trust there, the IPv4 one only on an IPv4 socket.
std::size_t takeControl(msghdr& m, Endpoint& e) {
  std::size_t segment = 0;
  bool haveV6Info = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) segment = static_cast<std::size_t>(size);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && !haveV6Info) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      e.sourceFamily = 4;
      std::memcpy(e.source.data(), &info.ipi_addr, 4);
      e.sourceInterface = info.ipi_ifindex;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      haveV6Info = true;
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      const auto* a = reinterpret_cast<const std::uint8_t*>(&info.ipi6_addr);
      if (IN6_IS_ADDR_V4MAPPED(&info.ipi6_addr)) {
        e.sourceFamily = 4;
        std::memcpy(e.source.data(), a + 12, 4);
      } else {
        e.sourceFamily = 6;
        std::memcpy(e.source.data(), a, 16);
      }
      e.sourceInterface = static_cast<int>(info.ipi6_ifindex);
    }
  }
  return segment;
}

// Writes the control messages of a send: the source address when known (IPv4 or IPv6 as
// the destination is) and the segment size of a run; sets msg_control/msg_controllen.
void fillSendControl(msghdr& m, char* buf, const Endpoint& to, bool withSource, std::size_t segments,
                     std::uint16_t segmentSize) {
  std::memset(buf, 0, kSendControlSpace);
  m.msg_control = buf;
  m.msg_controllen = kSendControlSpace;
  std::size_t used = 0;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  if (withSource && to.hasSource() && to.sourceFamily == to.family) {
    if (to.family == 4) {
      in_pktinfo info{};
      std::memcpy(&info.ipi_spec_dst, to.source.data(), 4);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
      used += CMSG_SPACE(sizeof info);
    } else {
      in6_pktinfo info{};
      std::memcpy(&info.ipi6_addr, to.source.data(), 16);
      // Only a link-local address needs its interface; elsewhere routing picks it.
      if (IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr)) info.ipi6_ifindex = static_cast<unsigned>(to.sourceInterface);
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
      used += CMSG_SPACE(sizeof info);
    }
    m.msg_controllen = used + CMSG_SPACE(sizeof(std::uint16_t));  // CMSG_NXTHDR needs room for the next
    c = CMSG_NXTHDR(&m, c);
  }
  if (segments > 1 && c != nullptr) {
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof segmentSize);
    std::memcpy(CMSG_DATA(c), &segmentSize, sizeof segmentSize);
    used += CMSG_SPACE(sizeof segmentSize);
  }
  m.msg_controllen = used;
  if (used == 0) m.msg_control = nullptr;
}

class LinuxBind final : public Bind {
 public:
  LinuxBind() : storage_(kMaxBatch * kBufferSize) {}

  base::Result<std::uint16_t> open(std::uint16_t port) override {
    fd_.reset();
    closed_ = false;
    receivedCount_ = nextMessage_ = nextSegment_ = 0;
    // The wake-up that lets close() end a receive blocked in poll: made with the first
    // socket, emptied of the last close()'s on every open.
    if (wake_.fd() < 0) {
      auto wake = base::WakeEvent::make();
      if (!wake) return base::fail(wake.error());
      wake_ = std::move(*wake);
    }
    wake_.drain();
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    dualStack_ = fd >= 0;
    if (fd >= 0) {
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    } else {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return base::fail(base::sysError("socket", "udp", errno));
    }
    base::UniqueFd owned(fd);
    for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
      int size = kSocketBuffer;
      if (::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size) < 0) {
        ::setsockopt(fd, SOL_SOCKET, opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF, &size, sizeof size);
      }
    }
    if (mark_ != 0) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_);
    // Learn the local address of every datagram so that replies leave from it.
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    if (dualStack_) ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    // Runs of datagrams from one sender (a peer's segmentation-offload sends above all)
    // arrive as one buffer; without it the kernel cuts such runs up first.
    if (gso_.load(std::memory_order_relaxed)) ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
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
      return base::fail(base::sysError("bind", base::sprintf("udp port %d", port), errno));
    }
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    fd_ = std::move(owned);
    return Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&ss)).port;
  }

  // Datagrams land in the binding's own buffers; one the kernel coalesced comes back as
  // one packet per datagram, each a view of its part of the buffer (nothing is copied).
  // What does not fit in `packets` is handed over by the next calls before anything new
  // is read, so the views stay valid until the receive after the one that returned them.
  base::Result<std::size_t> receive(std::span<Packet> packets) override {
    if (packets.empty()) return std::size_t{0};
    if (nextMessage_ < receivedCount_) {
      if (closed_.load() || !fd_) return base::failf("bind closed");
      return handOver(packets);
    }
    mmsghdr msgs[kMaxBatch];
    iovec iovs[kMaxBatch];
    sockaddr_storage addrs[kMaxBatch];
    alignas(cmsghdr) char controls[kMaxBatch][kReceiveControlSpace];
    for (;;) {
      if (closed_.load() || !fd_) return base::failf("bind closed");
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::sysError("poll", "udp", errno));
      }
      if (closed_.load()) return base::failf("bind closed");
      for (std::size_t i = 0; i < kMaxBatch; ++i) {
        iovs[i] = {buffer(i), kBufferSize};
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        msgs[i].msg_hdr.msg_control = controls[i];
        msgs[i].msg_hdr.msg_controllen = kReceiveControlSpace;
      }
      int n = ::recvmmsg(fd_.get(), msgs, static_cast<unsigned>(kMaxBatch), MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) continue;
        return base::fail(base::sysError("recvmmsg", "udp", errno));
      }
      if (n == 0) continue;
      for (int i = 0; i < n; ++i) {
        Received& r = received_[i];
        r.length = msgs[i].msg_len;
        r.endpoint = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&addrs[i]));
        r.segment = takeControl(msgs[i].msg_hdr, r.endpoint);
      }
      receivedCount_ = static_cast<std::size_t>(n);
      nextMessage_ = nextSegment_ = 0;
      return handOver(packets);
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
    alignas(cmsghdr) char controls[kMaxBatch][kSendControlSpace];
    Endpoint* targets[kMaxBatch];
    std::uint16_t segmentSizes[kMaxBatch];
    int fd = fd_.get();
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
        // The kernel may accept a source address that is no longer ours; the answer to
        // it would then go nowhere.
        if (first.endpoint.hasSource() && !isLocalAddress(first.endpoint)) first.endpoint.clearSource();
        mmsghdr& m = msgs[used];
        std::memset(&m, 0, sizeof m);
        m.msg_hdr.msg_iov = &iovs[iov];
        m.msg_hdr.msg_name = &addrs[used];
        m.msg_hdr.msg_namelen = first.endpoint.toSockaddr(addrs[used], dualStack_);
        std::size_t segment = first.length, count = 0, bytes = 0;
        while (i < packets.size() && iov < kMaxBatch && count < (gso ? kMaxSegments : 1)) {
          Packet& p = packets[i];
          // An empty datagram cannot be a segment: it would vanish from the run.
          if (count > 0 && (!(p.endpoint == first.endpoint) || p.length == 0 || p.length > segment ||
                            bytes + p.length > kMaxGsoBytes)) {
            break;
          }
          iovs[iov++] = {p.bytes(), p.length};
          bytes += p.length;
          ++count;
          ++i;
          if (p.length < segment) break;  // a shorter one ends the run
        }
        m.msg_hdr.msg_iovlen = count;
        targets[used] = &first.endpoint;
        segmentSizes[used] = static_cast<std::uint16_t>(segment);
        fillSendControl(m.msg_hdr, controls[used], first.endpoint, true, count, segmentSizes[used]);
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
          mmsghdr& failed = msgs[sent];
          if (errno == EINVAL && targets[sent]->hasSource()) {
            // Our address the peer wrote to is gone: send from whatever routing picks,
            // and forget it, so the packets after this one do not try it again.
            targets[sent]->clearSource();
            fillSendControl(failed.msg_hdr, controls[sent], *targets[sent], false, failed.msg_hdr.msg_iovlen,
                            segmentSizes[sent]);
            continue;
          }
          if ((errno == EIO || errno == EINVAL) && failed.msg_hdr.msg_iovlen > 1) {
            // No segmentation offload here: send this run datagram by datagram from now on.
            gso_ = false;
            for (std::size_t k = 0; k < failed.msg_hdr.msg_iovlen; ++k) {
              msghdr one{};
              one.msg_name = failed.msg_hdr.msg_name;
              one.msg_namelen = failed.msg_hdr.msg_namelen;
              one.msg_iov = &failed.msg_hdr.msg_iov[k];
              one.msg_iovlen = 1;
              alignas(cmsghdr) char control[kSendControlSpace];
              fillSendControl(one, control, *targets[sent], true, 1, 0);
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
    if (fd_ && ::setsockopt(fd_.get(), SOL_SOCKET, SO_MARK, &mark_, sizeof mark_) < 0) {
      return base::fail(base::sysError("setsockopt", "SO_MARK", errno));
    }
    return {};
  }

  void close() override {
    if (!closed_.exchange(true)) wake_.wake();
  }

 private:
  // Whether the endpoint's source is one of this host's addresses, from a list read at
  // most once per kLocalAddressesLifetime.
  bool isLocalAddress(const Endpoint& e) {
    base::SteadyTime now = base::clock().steadyNow();
    std::lock_guard lock(localMu_);
    if (!localValid_ || now - localRead_ >= kLocalAddressesLifetime) {
      local_.clear();
      ifaddrs* list = nullptr;
      if (::getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
          if (a->ifa_addr == nullptr) continue;
          if (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6) continue;
          Endpoint local = Endpoint::fromSockaddr(a->ifa_addr);
          local_.emplace_back(local.family, local.addr);
        }
        ::freeifaddrs(list);
      }
      localRead_ = now;
      localValid_ = true;
    }
    std::size_t n = e.sourceFamily == 4 ? 4 : 16;
    for (const auto& [family, addr] : local_) {
      if (family == e.sourceFamily && std::memcmp(addr.data(), e.source.data(), n) == 0) return true;
    }
    return false;
  }

  std::uint8_t* buffer(std::size_t i) { return storage_.data() + i * kBufferSize; }

  // Fills packets with views of the received datagrams, from where the last call stopped.
  std::size_t handOver(std::span<Packet> packets) {
    std::size_t out = 0;
    while (out < packets.size() && nextMessage_ < receivedCount_) {
      const Received& r = received_[nextMessage_];
      std::size_t segment = r.segment == 0 ? r.length : r.segment;
      std::size_t at = nextSegment_ * segment;
      Packet& p = packets[out++];
      p.data = buffer(nextMessage_);
      p.offset = at;
      p.length = std::min(segment, r.length - at);
      p.endpoint = r.endpoint;
      ++nextSegment_;
      if (at + p.length >= r.length) {
        ++nextMessage_;
        nextSegment_ = 0;
      }
    }
    return out;
  }

  base::UniqueFd fd_;
  base::WakeEvent wake_;
  bool dualStack_ = false;
  std::uint32_t mark_ = 0;
  std::atomic<bool> gso_{std::getenv("KELVO_WG_NO_OFFLOAD") == nullptr};
  std::atomic<bool> closed_{false};

  // The receiving side (one thread at a time): the buffers and what the last read left.
  struct Received {
    std::size_t length = 0;
    std::size_t segment = 0;  // the size of each coalesced datagram; 0: a single one
    Endpoint endpoint;
  };
  std::vector<std::uint8_t> storage_;
  Received received_[kMaxBatch];
  std::size_t receivedCount_ = 0;
  std::size_t nextMessage_ = 0;
  std::size_t nextSegment_ = 0;

  static constexpr auto kLocalAddressesLifetime = std::chrono::seconds(1);
  std::mutex localMu_;
  std::vector<std::pair<int, std::array<std::uint8_t, 16>>> local_;
  base::SteadyTime localRead_{};
  bool localValid_ = false;
};

}  // namespace

std::unique_ptr<Bind> createDefaultBind() { return std::make_unique<LinuxBind>(); }

}  // namespace wgengine
