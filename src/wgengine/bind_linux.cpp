#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
// KELVO_WG_NO_OFFLOAD turns off segmentation offload and receive coalescing both.
const bool kOffloadAllowed = std::getenv("KELVO_WG_NO_OFFLOAD") == nullptr;

// ---- control messages --------------------------------------------------------------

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
std::size_t decodeReceiveControl(msghdr& m, Endpoint& e) {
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

// Writes the control messages of a send into `buf` and points m at them: the source
// address when the endpoint has one of the destination's family, and the segment size
// when `segmentSize` is not 0. An IPv4 source goes out through the interface the peer's
// datagram came in on, so that a route that moved elsewhere cannot carry our old address
// out of an interface that does not own it (a filtering peer drops such datagrams); when
// that interface is down the send fails and the caller sends from what routing picks.
// Of IPv6 only a link-local source needs its interface; elsewhere routing picks it.
void encodeSendControl(msghdr& m, char* buf, const Endpoint& to, std::uint16_t segmentSize) {
  std::memset(buf, 0, kSendControlSpace);
  m.msg_control = buf;
  m.msg_controllen = kSendControlSpace;
  std::size_t used = 0;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  if (to.hasSource() && to.sourceFamily == to.family) {
    if (to.family == 4) {
      in_pktinfo info{};
      std::memcpy(&info.ipi_spec_dst, to.source.data(), 4);
      info.ipi_ifindex = to.sourceInterface;
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof info);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
      used += CMSG_SPACE(sizeof info);
    } else {
      in6_pktinfo info{};
      std::memcpy(&info.ipi6_addr, to.source.data(), 16);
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
  if (segmentSize != 0 && c != nullptr) {
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof segmentSize);
    std::memcpy(CMSG_DATA(c), &segmentSize, sizeof segmentSize);
    used += CMSG_SPACE(sizeof segmentSize);
  }
  m.msg_controllen = used;
  if (used == 0) m.msg_control = nullptr;
}

// Errors of a send with a source address that say the address or its interface cannot
// carry it (gone, down, not ours); sent again from what routing picks, it may go out.
bool sourceRefused(int err) { return err == EINVAL || err == ENETUNREACH || err == ENODEV || err == EADDRNOTAVAIL; }

// ---- local addresses ---------------------------------------------------------------

// This host's addresses and which interfaces are up, read at most once per lifetime: the
// kernel may accept a source address that is no longer ours, or send through an
// interface that lost its link, and the answer would then go nowhere.
class LocalAddresses {
 public:
  // Whether the endpoint's source is still one of ours and the interface it came in on
  // (when known) is up with a link.
  bool usable(const Endpoint& e) {
    std::lock_guard lock(mu_);
    refresh();
    if (e.sourceInterface != 0 && std::ranges::find(running_, e.sourceInterface) == running_.end()) return false;
    std::size_t n = e.sourceFamily == 4 ? 4 : 16;
    for (const auto& [family, addr] : addresses_) {
      if (family == e.sourceFamily && std::memcmp(addr.data(), e.source.data(), n) == 0) return true;
    }
    return false;
  }

 private:
  static constexpr auto kLifetime = std::chrono::seconds(1);

  void refresh() {
    base::SteadyTime now = base::clock().steadyNow();
    if (valid_ && now - read_ < kLifetime) return;
    addresses_.clear();
    running_.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr) continue;
        int family = a->ifa_addr->sa_family;
        if (family == AF_PACKET) {
          constexpr unsigned kRunning = IFF_UP | IFF_RUNNING;
          if ((a->ifa_flags & kRunning) == kRunning) {
            running_.push_back(reinterpret_cast<const sockaddr_ll*>(a->ifa_addr)->sll_ifindex);
          }
        } else if (family == AF_INET || family == AF_INET6) {
          Endpoint local = Endpoint::fromSockaddr(a->ifa_addr);
          addresses_.emplace_back(local.family, local.addr);
        }
      }
      ::freeifaddrs(list);
    }
    read_ = now;
    valid_ = true;
  }

  std::mutex mu_;
  std::vector<std::pair<int, std::array<std::uint8_t, 16>>> addresses_;
  std::vector<int> running_;  // interface indices
  base::SteadyTime read_{};
  bool valid_ = false;
};

// ---- route picks -------------------------------------------------------------------

// The source address routing picks for each destination, read at most once per lifetime
// (a connected probe socket asks the kernel), and the one it picked before. A peer that
// wrote to one of our addresses hears back from it, also when routing would pick another
// (the reply-to-sender rule); but once the route to the peer moves away from the address
// it used to pick, and that is the one the peer wrote to, replies follow the route.
class RoutePicks {
 public:
  bool movedAwayFrom(const Endpoint& e, std::uint32_t mark) {
    std::lock_guard lock(mu_);
    Entry& entry = lookup(e);
    base::SteadyTime now = base::clock().steadyNow();
    if (!entry.valid || now - entry.read >= kLifetime) {
      Address pick = probe(e, mark);
      if (!entry.valid) entry.previous = pick;
      else if (pick != entry.current) entry.previous = entry.current;
      entry.current = pick;
      entry.read = now;
      entry.valid = true;
    }
    Address source{e.sourceFamily, e.source};
    return entry.previous != entry.current && source == entry.previous;
  }

 private:
  static constexpr auto kLifetime = std::chrono::seconds(1);
  static constexpr std::size_t kMaxEntries = 256;

  struct Address {
    int family = 0;
    std::array<std::uint8_t, 16> addr{};
    bool operator==(const Address&) const = default;
  };
  struct Entry {
    Address destination;
    Address previous, current;
    base::SteadyTime read{};
    bool valid = false;
  };

  Entry& lookup(const Endpoint& e) {
    Address destination{e.family, e.addr};
    for (Entry& entry : entries_) {
      if (entry.destination == destination) return entry;
    }
    if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
    return entries_.emplace_back(Entry{destination, {}, {}, {}, false});
  }

  // The source address the kernel picks for the destination now; none when unreachable.
  // A fresh socket each time: a connected one keeps the source of its first connect.
  static Address probe(const Endpoint& e, std::uint32_t mark) {
    base::UniqueFd fd(::socket(e.family == 4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    if (mark != 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    sockaddr_storage to{};
    socklen_t len = e.toSockaddr(to, false);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), len) != 0) return {};
    sockaddr_storage local{};
    len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return {};
    Endpoint picked = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&local));
    return Address{picked.family, picked.addr};
  }

  std::mutex mu_;
  std::vector<Entry> entries_;
};

// ---- offload fallback --------------------------------------------------------------

// Sends one datagram; from what routing picks when the kernel refuses the endpoint's
// source (which is then forgotten). Returns 0 or the error.
int sendDatagram(int fd, msghdr one, Endpoint& target) {
  alignas(cmsghdr) char control[kSendControlSpace];
  for (;;) {
    encodeSendControl(one, control, target, 0);
    if (::sendmsg(fd, &one, 0) >= 0) return 0;
    int err = errno;
    if (err == EINTR) continue;
    if (!sourceRefused(err) || !target.hasSource()) return err;
    target.clearSource();
  }
}

// A segmentation-offload send of a run failed with an error that offload may cause (the
// device cannot segment, a driver refuses it). The run goes datagram by datagram; when
// the first one goes out where the run could not, offload is at fault, and sends stop
// using it. A source the kernel refuses is forgotten on the way, offload left as it is.
void sendRunDatagramByDatagram(int fd, const msghdr& run, Endpoint& target, std::atomic<bool>& gso) {
  for (std::size_t k = 0; k < run.msg_iovlen; ++k) {
    msghdr one{};
    one.msg_name = run.msg_name;
    one.msg_namelen = run.msg_namelen;
    one.msg_iov = &run.msg_iov[k];
    one.msg_iovlen = 1;
    bool hadSource = target.hasSource();
    int err = sendDatagram(fd, one, target);
    if (k == 0 && err == 0 && hadSource == target.hasSource()) gso.store(false, std::memory_order_relaxed);
  }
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
    if (std::uint32_t mark = mark_.load(); mark != 0) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    // Learn the local address of every datagram so that replies leave from it.
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    if (dualStack_) ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    // Runs of datagrams from one sender (a peer's segmentation-offload sends above all)
    // arrive as one buffer; without it the kernel cuts such runs up first.
    if (kOffloadAllowed) ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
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
        r.segment = decodeReceiveControl(msgs[i].msg_hdr, r.endpoint);
      }
      receivedCount_ = static_cast<std::size_t>(n);
      nextMessage_ = nextSegment_ = 0;
      return handOver(packets);
    }
  }

  bool receivesIntoOwnBuffers() const override { return true; }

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
        const Endpoint asGiven = first.endpoint;
        if (first.endpoint.hasSource() &&
            (!local_.usable(first.endpoint) || routes_.movedAwayFrom(first.endpoint, mark_.load()))) {
          first.endpoint.clearSource();
        }
        mmsghdr& m = msgs[used];
        std::memset(&m, 0, sizeof m);
        m.msg_hdr.msg_iov = &iovs[iov];
        m.msg_hdr.msg_name = &addrs[used];
        m.msg_hdr.msg_namelen = first.endpoint.toSockaddr(addrs[used], dualStack_);
        std::size_t segment = first.length, count = 0, bytes = 0;
        while (i < packets.size() && iov < kMaxBatch && count < (gso ? kMaxSegments : 1)) {
          Packet& p = packets[i];
          if (count > 0 && p.endpoint == asGiven) p.endpoint = first.endpoint;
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
        segmentSizes[used] = count > 1 ? static_cast<std::uint16_t>(segment) : 0;
        encodeSendControl(m.msg_hdr, controls[used], first.endpoint, segmentSizes[used]);
        ++used;
      }
      std::size_t sent = 0;
      while (sent < used) {
        int n = ::sendmmsg(fd, msgs + sent, static_cast<unsigned>(used - sent), 0);
        if (n >= 0) {
          sent += static_cast<std::size_t>(n);
          continue;
        }
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == ENOBUFS) {
          pollfd pfd{fd, POLLOUT, 0};
          ::poll(&pfd, 1, 100);
          continue;
        }
        mmsghdr& failed = msgs[sent];
        Endpoint& target = *targets[sent];
        if ((err == EIO || err == EINVAL) && failed.msg_hdr.msg_iovlen > 1) {
          sendRunDatagramByDatagram(fd, failed.msg_hdr, target, gso_);
        } else if (sourceRefused(err) && target.hasSource()) {
          // Our address the peer wrote to, or its interface, cannot carry it any more:
          // send from what routing picks, and forget it, so the packets after this one
          // do not try it again.
          target.clearSource();
          encodeSendControl(failed.msg_hdr, controls[sent], target, segmentSizes[sent]);
          continue;
        }
        // An unreachable destination fails only its own datagrams.
        ++sent;
      }
    }
    return {};
  }

  base::Result<void> setMark(std::uint32_t mark) override {
    mark_ = mark;
    if (fd_ && ::setsockopt(fd_.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0) {
      return base::fail(base::sysError("setsockopt", "SO_MARK", errno));
    }
    return {};
  }

  void close() override {
    if (!closed_.exchange(true)) wake_.wake();
  }

 private:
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
  std::atomic<std::uint32_t> mark_{0};  // read by the senders' route probes
  // Segmentation-offload sends, until a run fails where its datagrams alone go out.
  std::atomic<bool> gso_{kOffloadAllowed};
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

  LocalAddresses local_;
  RoutePicks routes_;
};

}  // namespace

std::unique_ptr<Bind> createDefaultBind() { return std::make_unique<LinuxBind>(); }

}  // namespace wgengine
