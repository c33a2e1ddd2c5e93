#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/scope_guard.h"

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAndHandsOverOnMove) {
  auto pipe = base::makePipe();
  ASSERT_TRUE(pipe) << pipe.error().message();
  int readEnd = pipe->read.get();
  int writeEnd = pipe->write.get();
  EXPECT_TRUE(::fcntl(readEnd, F_GETFD) & FD_CLOEXEC);
  {
    base::UniqueFd moved = std::move(pipe->read);
    EXPECT_FALSE(pipe->read);
    EXPECT_EQ(moved.get(), readEnd);
    base::UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved);
    EXPECT_TRUE(isOpen(readEnd));
  }
  EXPECT_FALSE(isOpen(readEnd));

  // reset closes the old descriptor and takes the new one; release gives it up unclosed.
  int spare = ::dup(writeEnd);
  ASSERT_GE(spare, 0);
  pipe->write.reset(spare);
  EXPECT_FALSE(isOpen(writeEnd));
  EXPECT_EQ(pipe->write.release(), spare);
  EXPECT_FALSE(pipe->write);
  EXPECT_TRUE(isOpen(spare));
  ::close(spare);
}

TEST(WriteAll, WritesMoreThanAPipeHoldsAndReportsAGoneReader) {
  auto pipe = base::makePipe();
  ASSERT_TRUE(pipe);
  std::string big(1 << 20, 'k');  // sixteen pipe buffers: many short writes
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe->read.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  auto written = base::writeAll(pipe->write.get(), big);
  pipe->write.reset();
  reader.join();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(got, big);

  auto gone = base::makePipe();
  ASSERT_TRUE(gone);
  gone->read.reset();
  auto refused = base::writeAll(gone->write.get(), "x");
  ASSERT_FALSE(refused);
  const auto* sys = refused.error().find<base::SysError>();
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->code, EPIPE);
}

// A signal handler holds only the number writeFd() gave; wakeThrough() from the handler
// wakes the poll and leaves errno as the interrupted code had it.
std::atomic<int> handlerWakeFd{-1};
void wakeFromHandler(int) { base::WakeEvent::wakeThrough(handlerWakeFd.load()); }

TEST(WakeEvent, ASignalHandlerWakesThePollThroughTheNumberAlone) {
  auto wake = base::WakeEvent::make();
  ASSERT_TRUE(wake) << wake.error().message();
  handlerWakeFd = wake->writeFd();
  struct sigaction sa {}, old {};
  sa.sa_handler = wakeFromHandler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  pollfd p{wake->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  for (int i = 0; i < 1000; ++i) ::raise(SIGUSR1);
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  wake->drain();
  EXPECT_EQ(::poll(&p, 1, 0), 0);

  // A write that fails inside the handler does not leak its errno into the code it
  // interrupted.
  base::UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(readOnly);
  handlerWakeFd = readOnly.get();
  errno = EBADMSG;
  ::raise(SIGUSR1);
  EXPECT_EQ(errno, EBADMSG);

  ::sigaction(SIGUSR1, &old, nullptr);
  handlerWakeFd = -1;
}

// The engine's workers all poll one wake-up to learn that their device closed: one wake()
// reaches every one of them, and only drain() quiets it.
TEST(WakeEvent, OneWakeReachesEveryPollerUntilDrained) {
  auto wake = base::WakeEvent::make();
  ASSERT_TRUE(wake) << wake.error().message();
  pollfd quiet{wake->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&quiet, 1, 0), 0);
  std::atomic<int> woken{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 3; ++i) {
    pollers.emplace_back([&] {
      pollfd p{wake->fd(), POLLIN, 0};
      if (::poll(&p, 1, -1) == 1 && (p.revents & POLLIN)) ++woken;
    });
  }
  std::thread waker([&] {
    for (int i = 0; i < 100000; ++i) wake->wake();  // far more than fit: never blocks
  });
  waker.join();
  for (auto& t : pollers) t.join();
  EXPECT_EQ(woken.load(), 3);
  pollfd still{wake->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&still, 1, 0), 1);
  wake->drain();
  pollfd drained{wake->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&drained, 1, 0), 0);
  wake->drain();  // nothing to read: returns at once
  wake->wake();
  pollfd again{wake->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&again, 1, 0), 1);

  base::WakeEvent none;  // holds nothing: a wake-up goes nowhere
  EXPECT_EQ(none.fd(), -1);
  none.wake();
  none.drain();
}

TEST(ScopeGuard, RunsAtScopeEndUnlessDismissed) {
  int runs = 0;
  {
    base::ScopeGuard guard([&] { ++runs; });
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
  {
    base::ScopeGuard guard([&] { ++runs; });
    guard.dismiss();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
