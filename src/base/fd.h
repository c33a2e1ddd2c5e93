// File descriptors: owned and closed once, written whole, and the wake-ups that let
// another thread interrupt a poll loop.
#pragma once

#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// Owns one file descriptor; closes it when destroyed or reset. Moves hand it over.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe, close-on-exec; `flags` adds others (O_NONBLOCK).
Result<Pipe> makePipe(int flags = 0);

// Writes all of `data`, again after a signal or a short write. A reader that has gone
// away is an error (EPIPE; the programs ignore SIGPIPE in their main).
Result<void> writeAll(int fd, std::string_view data);

// Wakes a poll loop from another thread: poll fd() for reading, wake() from anywhere,
// drain() in the loop once woken. Wakes before a drain collapse into one.
class WakePipe {
 public:
  static Result<WakePipe> make();
  int fd() const { return pipe_.read.get(); }
  // The end wake() writes to, for a signal handler (which may only call write()).
  int writeFd() const { return pipe_.write.get(); }
  void wake() const;
  void drain() const;

 private:
  Pipe pipe_;
};

// Wakes poll loops from other threads through one descriptor (an eventfd on Linux, a
// pipe elsewhere): poll fd() for reading, wake() from anywhere. fd() stays readable until
// drain(), so a wake-up that means "closed" reaches every loop that polls it. A
// default-constructed one holds nothing: fd() is -1 and wake() does nothing.
class WakeEvent {
 public:
  static Result<WakeEvent> make();
  int fd() const { return read_.get(); }
  void wake() const;
  void drain() const;

 private:
  UniqueFd read_;
  UniqueFd write_;  // the pipe's write end; none with an eventfd
};

}  // namespace base
