#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <cstdlib>
#include <sys/uio.h>
#include <vector>

#include "base/fd.h"
#include "base/format.h"
#include "wgengine/checksum.h"
#include "wgengine/tun.h"

namespace wgengine {

namespace {

// Reads come back empty this often so that a worker can notice it should stop.
constexpr int kPollMillis = 250;

// With IFF_VNET_HDR every packet carries this header; with offloads on, the kernel hands
// over TCP super-packets (up to 64 KiB) that we cut into segments ourselves, which spares
// the sending stack most of its per-packet work.
struct VnetHeader {
  std::uint8_t flags;
  std::uint8_t gsoType;
  std::uint16_t hdrLen;
  std::uint16_t gsoSize;
  std::uint16_t csumStart;
  std::uint16_t csumOffset;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr std::uint8_t kNeedsChecksum = 1;   // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr std::uint8_t kDataValid = 2;       // VIRTIO_NET_HDR_F_DATA_VALID
constexpr std::uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4, kGsoEcn = 0x80;
// A coalesced write: the offload header, the IP and TCP headers (IPv6 40 + TCP 60 at
// most), then one payload per packet of a batch.
constexpr std::size_t kMaxHeaders = 40 + 60;
constexpr std::size_t kMaxWriteIovecs = 2 + kMaxBatch;

class LinuxTun final : public Tun {
 public:
  LinuxTun(base::UniqueFd fd, base::WakeEvent wake, std::string name, int mtu, bool vnet, bool offloads)
      : fd_(std::move(fd)), wake_(std::move(wake)), name_(std::move(name)), mtu_(mtu), vnet_(vnet),
        offloads_(vnet && offloads) {
    ctl_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (vnet_) scratch_.resize(sizeof(VnetHeader) + kMaxPacketSize);
  }
  ~LinuxTun() override { close(); }

  base::Result<std::size_t> read(std::span<Packet> packets) override {
    if (closed_.load()) return base::failf("tun closed");
    std::size_t n = drainPending(packets, 0);
    if (n == 0) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
      int rc = ::poll(fds, 2, kPollMillis);
      if (rc < 0) {
        if (errno == EINTR) return n;
        return base::fail(base::sysError("poll", name_, errno));
      }
      if (rc == 0) return n;
      if (closed_.load()) return base::failf("tun closed");
    }
    while (n < packets.size() && pendingLen_ == 0) {
      Packet& p = packets[n];
      std::uint8_t* into = vnet_ ? scratch_.data() : p.data + kHeadroom;
      ssize_t r = ::read(fd_.get(), into, vnet_ ? scratch_.size() : kMaxPacketSize);
      if (r < 0) {
        if (errno == EAGAIN || errno == EINTR || n > 0) break;
        return base::fail(base::sysError("read", name_, errno));
      }
      if (!vnet_) {
        if (r == 0) break;
        p.offset = kHeadroom;
        p.length = static_cast<std::size_t>(r);
        ++n;
        continue;
      }
      if (static_cast<std::size_t>(r) <= sizeof(VnetHeader)) continue;
      std::memcpy(&pendingHeader_, scratch_.data(), sizeof pendingHeader_);
      pendingLen_ = static_cast<std::size_t>(r) - sizeof(VnetHeader);
      pendingIndex_ = 0;
      n = drainPending(packets, n);
    }
    return n;
  }

  // Consecutive segments of one TCP flow are written as one super-packet when offloads
  // are on, so the receiving stack handles a train of segments at once.
  base::Result<void> write(std::span<Packet> packets) override {
    std::size_t i = 0;
    while (i < packets.size()) {
      Packet& p = packets[i];
      TcpShape first = offloads_.load(std::memory_order_relaxed) ? tcpShape(p.bytes(), p.length) : TcpShape{};
      std::size_t j = i + 1;
      std::size_t total = p.length;
      if (first.ok && !first.push) {
        TcpShape prev = first;
        while (j < packets.size() && j - i < kMaxBatch) {
          Packet& q = packets[j];
          TcpShape next = tcpShape(q.bytes(), q.length);
          if (!tcpContinues(p.bytes(), first, prev, q.bytes(), next) || next.payload > first.payload ||
              total + next.payload > kMaxPacketSize) {
            break;
          }
          total += next.payload;
          prev = next;
          ++j;
          if (next.push || next.payload < first.payload) break;
        }
      }
      if (j - i > 1 && writeCoalesced(packets.subspan(i, j - i), first, total)) {
        i = j;
        continue;
      }
      for (; i < j; ++i) {
        if (auto r = writeOne(packets[i]); !r) return r;
      }
    }
    return {};
  }

  base::Result<std::string> name() override { return name_; }
  // Asked of the interface each time: its MTU may have been changed since creation.
  int mtu() override {
    if (ctl_) {
      ifreq ifr{};
      std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
      if (::ioctl(ctl_.get(), SIOCGIFMTU, &ifr) == 0 && ifr.ifr_mtu > 0) mtu_ = ifr.ifr_mtu;
    }
    return mtu_;
  }

  void close() override {
    if (!closed_.exchange(true)) wake_.wake();
  }

 private:
  base::Result<void> writeOne(Packet& p) {
    ssize_t r;
    if (vnet_) {
      // Decrypted packets were authenticated as a whole: their checksums need no second look.
      VnetHeader h{kDataValid, kGsoNone, 0, 0, 0, 0};
      iovec iov[2] = {{&h, sizeof h}, {p.bytes(), p.length}};
      r = ::writev(fd_.get(), iov, 2);
    } else {
      r = ::write(fd_.get(), p.bytes(), p.length);
    }
    if (r < 0 && errno != EAGAIN && errno != EINVAL) return base::fail(base::sysError("write", name_, errno));
    return {};
  }

  // The super-packet goes out as one writev: its fixed headers from a copy, then each
  // segment's payload where it lies; the packets themselves stay as they were, so a
  // refused write can still send them one by one.
  bool writeCoalesced(std::span<Packet> segs, const TcpShape& first, std::size_t total) {
    std::uint8_t headers[kMaxHeaders];
    std::size_t hdr = first.hdrLen;
    if (hdr > sizeof headers || segs.size() + 2 > kMaxWriteIovecs) return false;
    std::memcpy(headers, segs[0].bytes(), hdr);
    if (tcpShape(segs.back().bytes(), segs.back().length).push) headers[first.tcpOffset + 13] |= 0x08;
    finishCoalesced(headers, total, first);
    VnetHeader h{kNeedsChecksum, first.version == 4 ? kGsoTcp4 : kGsoTcp6, static_cast<std::uint16_t>(hdr),
                 static_cast<std::uint16_t>(first.payload), static_cast<std::uint16_t>(first.tcpOffset), 16};
    iovec iov[kMaxWriteIovecs];
    std::size_t n = 0;
    iov[n++] = {&h, sizeof h};
    iov[n++] = {headers, hdr};
    for (const Packet& p : segs) iov[n++] = {p.bytes() + hdr, p.length - hdr};
    if (::writev(fd_.get(), iov, static_cast<int>(n)) >= 0) return true;
    if (errno == EINVAL) offloads_ = false;  // the kernel refuses them: write segment by segment
    return false;
  }

  // Moves what is left of the packet in scratch_ into packets[n..]; returns the new n.
  std::size_t drainPending(std::span<Packet> packets, std::size_t n) {
    if (pendingLen_ == 0) return n;
    std::uint8_t* pkt = scratch_.data() + sizeof(VnetHeader);
    const VnetHeader& h = pendingHeader_;
    std::uint8_t type = h.gsoType & static_cast<std::uint8_t>(~kGsoEcn);
    if (type == kGsoNone) {
      if (n < packets.size()) {
        if (h.flags & kNeedsChecksum) completeChecksum(pkt, pendingLen_, h.csumStart, h.csumOffset);
        Packet& p = packets[n++];
        std::memcpy(p.data + kHeadroom, pkt, pendingLen_);
        p.offset = kHeadroom;
        p.length = pendingLen_;
        pendingLen_ = 0;
      }
      return n;
    }
    std::size_t tcpOffset = h.csumStart;
    bool valid = (type == kGsoTcp4 || type == kGsoTcp6) && tcpOffset + 20 <= pendingLen_ && h.gsoSize > 0;
    std::size_t hdrLen = valid ? tcpOffset + (pkt[tcpOffset + 12] >> 4) * 4u : 0;
    if (!valid || hdrLen > pendingLen_) {
      pendingLen_ = 0;  // not something we offered to take; drop it
      return n;
    }
    while (n < packets.size()) {
      Packet& p = packets[n];
      std::size_t len = tcpSegment(pkt, pendingLen_, tcpOffset, hdrLen, h.gsoSize, pendingIndex_, p.data + kHeadroom);
      if (len == 0) {
        pendingLen_ = 0;
        break;
      }
      p.offset = kHeadroom;
      p.length = len;
      ++pendingIndex_;
      ++n;
    }
    return n;
  }

  base::UniqueFd fd_;
  base::WakeEvent wake_;
  std::string name_;
  std::atomic<int> mtu_;
  base::UniqueFd ctl_;  // a socket for interface ioctls
  bool vnet_;
  std::atomic<bool> offloads_;
  std::vector<std::uint8_t> scratch_;       // the TUN worker's reads
  VnetHeader pendingHeader_{};
  std::size_t pendingLen_ = 0;
  std::size_t pendingIndex_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::unique_ptr<Tun>> createTun(const std::string& name, int mtu) {
  if (name.size() >= IFNAMSIZ) return base::failf("interface name %q too long", name);
  base::UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!tun) return base::fail(base::sysError("open", "/dev/net/tun", errno));
  int fd = tun.get();
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) return base::fail(base::sysError("TUNSETIFF", name, errno));
  std::string actual(ifr.ifr_name);
  // Segmentation offload where the kernel has it; the header stays on either way.
  bool offloads = std::getenv("KELVO_WG_NO_OFFLOAD") == nullptr;
  if (offloads) offloads = ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (base::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); sock) {
    ifreq mr{};
    std::strncpy(mr.ifr_name, actual.c_str(), IFNAMSIZ - 1);
    mr.ifr_mtu = mtu;
    if (::ioctl(sock.get(), SIOCSIFMTU, &mr) < 0) return base::fail(base::sysError("set MTU of", actual, errno));
  }
  auto wake = base::WakeEvent::make();
  if (!wake) return base::fail(wake.error());
  return std::unique_ptr<Tun>(new LinuxTun(std::move(tun), std::move(*wake), actual, mtu, true, offloads));
}

}  // namespace wgengine
