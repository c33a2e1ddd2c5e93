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

// Wakes poll loops from other threads through one descriptor (an eventfd on Linux, a
// pipe elsewhere): poll fd() for reading, wake() from anywhere. fd() stays readable until
// drain(), so a wake-up that means "closed" reaches every loop that polls it; wakes
// before a drain collapse into one. A default-constructed one holds nothing: fd() is -1
// and wake() does nothing.
class WakeEvent {
 public:
  static Result<WakeEvent> make();
  int fd() const { return read_.get(); }
  void wake() const { wakeThrough(writeFd()); }
  void drain() const;

  // The descriptor wake() writes to, and the write itself, for a signal handler: it may
  // call nothing but write(), so it keeps the number and calls wakeThrough(number).
  int writeFd() const { return write_ ? write_.get() : read_.get(); }
  static void wakeThrough(int writeFd);

 private:
  UniqueFd read_;
  UniqueFd write_;  // the pipe's write end; none with an eventfd
};

}  // namespace base
