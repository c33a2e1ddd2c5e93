// macOS: a utun interface through the kernel control socket. Each packet carries a
// 4-byte address-family header. Built and untested here (the product's macOS build).
#include <fcntl.h>
#include <net/if.h>
#include <net/if_utun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sys_domain.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/fd.h"
#include "base/format.h"
#include "base/parse_int.h"
#include "wgengine/tun.h"

namespace wgengine {

namespace {

// The poll in read waits at most this long, so a caller that loops on read gets 0 packets back
// every quarter second even when nothing arrives.
constexpr int kPollMillis = 250;

// Owns the utun control socket and a wake event. close sets closed_ and signals the wake event, so
// a read waiting in poll returns "tun closed" without waiting out the timeout.
class DarwinTun final : public Tun {
 public:
  DarwinTun(base::UniqueFd fd, base::WakeEvent wake, std::string name, int mtu)
      : fd_(std::move(fd)), wake_(std::move(wake)), name_(std::move(name)), mtu_(mtu) {}
  ~DarwinTun() override { close(); }

  base::Result<std::size_t> read(std::span<Packet> packets) override {
    if (closed_.load()) return base::failf("tun closed");
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, kPollMillis);
    // rc <= 0 covers both the timeout and a poll error. Either way the caller gets 0 packets,
    // unless the device was closed in the meantime.
    if (rc <= 0 || closed_.load()) return closed_.load() ? base::Result<std::size_t>(base::failf("tun closed"))
                                                          : base::Result<std::size_t>(std::size_t{0});
    std::size_t n = 0;
    while (n < packets.size()) {
      Packet& p = packets[n];
      std::uint32_t family = 0;
      // The 4-byte family header goes into a local and is dropped. The packet itself lands
      // kHeadroom bytes into the buffer, with room for up to kMaxPacketSize bytes.
      iovec iov[2] = {{&family, 4}, {p.data + kHeadroom, kMaxPacketSize}};
      ssize_t r = ::readv(fd_.get(), iov, 2);
      // The socket is non-blocking, so a read with nothing left returns r < 0 and ends the batch.
      // A read that holds only the header, or less, also ends the batch without counting a packet.
      if (r <= 4) break;
      p.offset = kHeadroom;
      p.length = static_cast<std::size_t>(r - 4);
      ++n;
    }
    return n;
  }

  base::Result<void> write(std::span<Packet> packets) override {
    for (Packet& p : packets) {
      // The family comes from the IP version nibble of the first byte and is sent in network
      // order. Any version other than 6 is labelled IPv4.
      std::uint32_t family = htonl((p.bytes()[0] >> 4) == 6 ? AF_INET6 : AF_INET);
      iovec iov[2] = {{&family, 4}, {p.bytes(), p.length}};
      // On EAGAIN the packet is dropped silently and the loop goes on. Any other error abandons
      // the rest of the batch.
      if (::writev(fd_.get(), iov, 2) < 0 && errno != EAGAIN) return base::fail(base::sysError("write", name_, errno));
    }
    return {};
  }

  base::Result<std::string> name() override { return name_; }
  int mtu() override { return mtu_; }
  void close() override {
    // The exchange makes close idempotent: only the first call signals the wake event.
    if (!closed_.exchange(true)) wake_.wake();
  }

 private:
  base::UniqueFd fd_;
  base::WakeEvent wake_;
  std::string name_;
  int mtu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::unique_ptr<Tun>> createTun(const std::string& name, int mtu) {
  // "utun" or "utun%d": the system picks the number; "utunN" asks for that one.
  int unit = 0;
  // Unit 0 lets the kernel choose the number, while "utunN" connects with unit N+1. For example,
  // "utun3" uses sc_unit 4. INT_MAX is refused so that N+1 cannot overflow.
  if (name != "utun" && name != "utun%d") {
    // rfind at position 0 is a prefix test for "utun".
    if (name.rfind("utun", 0) != 0 || name.size() == 4) return base::failf("interface name %q must be utun[N]", name);
    auto number = base::parseInt<int>(std::string_view(name).substr(4));
    if (!number || *number < 0 || *number == std::numeric_limits<int>::max()) {
      return base::failf("interface name %q must be utun[N]", name);
    }
    unit = *number + 1;
  }
  base::UniqueFd tun(::socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL));
  if (!tun) return base::fail(base::sysError("socket", "utun", errno));
  int fd = tun.get();
  ctl_info info{};
  std::strncpy(info.ctl_name, UTUN_CONTROL_NAME, sizeof info.ctl_name - 1);
  // CTLIOCGINFO turns the utun control name into the kernel control id that connect needs.
  if (::ioctl(fd, CTLIOCGINFO, &info) < 0) return base::fail(base::sysError("CTLIOCGINFO", "utun", errno));
  sockaddr_ctl sc{};
  sc.sc_len = sizeof sc;
  sc.sc_family = AF_SYSTEM;
  sc.ss_sysaddr = AF_SYS_CONTROL;
  sc.sc_id = info.ctl_id;
  sc.sc_unit = static_cast<std::uint32_t>(unit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sc), sizeof sc) < 0) {
    return base::fail(base::sysError("connect", "utun", errno));
  }
  char ifname[IFNAMSIZ] = {};
  socklen_t len = sizeof ifname;
  // The name is read back from the socket because, with unit 0, the kernel picked the number.
  if (::getsockopt(fd, SYSPROTO_CONTROL, UTUN_OPT_IFNAME, ifname, &len) < 0) {
    return base::fail(base::sysError("UTUN_OPT_IFNAME", "utun", errno));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Setting the MTU is best effort: a failed socket or ioctl is ignored, and mtu() still reports
  // the value that was asked for.
  if (base::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM, 0)); sock) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    ifr.ifr_mtu = mtu;
    ::ioctl(sock.get(), SIOCSIFMTU, &ifr);
  }
  auto wake = base::WakeEvent::make();
  if (!wake) return base::fail(wake.error());
  return std::unique_ptr<Tun>(new DarwinTun(std::move(tun), std::move(*wake), ifname, mtu));
}

}  // namespace wgengine
