#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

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

TEST(WakePipe, WakesAPollFromAnotherThreadAndDrainsToQuiet) {
  auto wake = base::WakePipe::make();
  ASSERT_TRUE(wake) << wake.error().message();
  pollfd p{wake->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  std::thread waker([&] {
    for (int i = 0; i < 100000; ++i) wake->wake();  // more than the pipe holds: never blocks
  });
  EXPECT_EQ(::poll(&p, 1, -1), 1);
  waker.join();
  wake->drain();
  EXPECT_EQ(::poll(&p, 1, 0), 0);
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
