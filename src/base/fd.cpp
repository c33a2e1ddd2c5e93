#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include <cerrno>
#include <cstdint>

namespace base {

void UniqueFd::reset(int fd) {
  int old = std::exchange(fd_, fd);
  // Not retried on EINTR: on Linux the descriptor is gone either way.
  if (old >= 0) ::close(old);
}

Result<Pipe> makePipe(int flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | flags) != 0) return fail(sysError("pipe", "", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("write", "", errno));
    if (n == 0) return fail(sysError("write", "", EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<WakeEvent> WakeEvent::make() {
  WakeEvent w;
#ifdef __linux__
  w.read_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w.read_) return fail(sysError("eventfd", "", errno));
#else
  auto pipe = makePipe(O_NONBLOCK);
  if (!pipe) return fail(pipe.error());
  w.read_ = std::move(pipe->read);
  w.write_ = std::move(pipe->write);
#endif
  return w;
}

void WakeEvent::wakeThrough(int writeFd) {
  if (writeFd < 0) return;
  int savedErrno = errno;  // a signal handler must leave errno as it found it
#ifdef __linux__
  std::uint64_t one = 1;
  // EAGAIN: the counter is full, which is a wake-up already.
  while (::write(writeFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
#else
  char one = 1;
  // A full pipe already holds a wake-up.
  while (::write(writeFd, &one, 1) < 0 && errno == EINTR) {
  }
#endif
  errno = savedErrno;
}

void WakeEvent::drain() const {
  if (!read_) return;
#ifdef __linux__
  std::uint64_t count;
  while (::read(read_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
#else
  char buf[64];
  for (;;) {
    ssize_t n = ::read(read_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
#endif
}

}  // namespace base
