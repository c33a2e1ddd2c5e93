#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "wgengine/tun.h"

namespace wgengine {

namespace {

// Reads come back empty this often so that a worker can notice it should stop.
constexpr int kPollMillis = 250;

class LinuxTun final : public Tun {
 public:
  LinuxTun(int fd, int wake, std::string name, int mtu) : fd_(fd), wake_(wake), name_(std::move(name)), mtu_(mtu) {}
  ~LinuxTun() override {
    close();
    ::close(fd_);
    ::close(wake_);
  }

  base::Result<std::size_t> read(std::span<Packet> packets) override {
    std::size_t n = 0;
    {
      if (closed_.load()) return base::failf("tun closed");
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int rc = ::poll(fds, 2, kPollMillis);
      if (rc < 0) {
        if (errno == EINTR) return n;
        return base::fail(base::sysError("poll", name_, errno));
      }
      if (rc == 0) return n;
      if (closed_.load()) return base::failf("tun closed");
      while (n < packets.size()) {
        Packet& p = packets[n];
        ssize_t r = ::read(fd_, p.data + kHeadroom, kMaxPacketSize);
        if (r < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          if (n > 0) break;
          return base::fail(base::sysError("read", name_, errno));
        }
        if (r == 0) break;
        p.offset = kHeadroom;
        p.length = static_cast<std::size_t>(r);
        ++n;
      }
    }
    return n;
  }

  base::Result<void> write(std::span<Packet> packets) override {
    for (Packet& p : packets) {
      ssize_t r = ::write(fd_, p.bytes(), p.length);
      if (r < 0 && errno != EAGAIN && errno != EINVAL) return base::fail(base::sysError("write", name_, errno));
    }
    return {};
  }

  base::Result<std::string> name() override { return name_; }
  int mtu() override { return mtu_; }

  void close() override {
    if (!closed_.exchange(true)) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t r = ::write(wake_, &one, sizeof one);
    }
  }

 private:
  int fd_;
  int wake_;
  std::string name_;
  int mtu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::unique_ptr<Tun>> createTun(const std::string& name, int mtu) {
  if (name.size() >= IFNAMSIZ) return base::failf("interface name %q too long", name);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::fail(base::sysError("open", "/dev/net/tun", errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    ::close(fd);
    return base::fail(base::sysError("TUNSETIFF", name, err));
  }
  std::string actual(ifr.ifr_name);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock >= 0) {
    ifreq mr{};
    std::strncpy(mr.ifr_name, actual.c_str(), IFNAMSIZ - 1);
    mr.ifr_mtu = mtu;
    int rc = ::ioctl(sock, SIOCSIFMTU, &mr);
    int err = errno;
    ::close(sock);
    if (rc < 0) {
      ::close(fd);
      return base::fail(base::sysError("set MTU of", actual, err));
    }
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return base::fail(base::sysError("eventfd", actual, err));
  }
  return std::unique_ptr<Tun>(new LinuxTun(fd, wake, actual, mtu));
}

}  // namespace wgengine
