// Handshake rate limiting per source address: a token bucket of 50 initiations a second
// (burst of 5) for each IPv4 address or IPv6 /64, in a table of bounded size.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/clock.h"

namespace wgengine {

class RateLimiter {
 public:
  static constexpr int kPacketsPerSecond = 50;
  static constexpr int kBurst = 5;
  static constexpr std::size_t kMaxEntries = 65536;

  // `addr` is 4 or 16 bytes. True when a handshake from it may be processed now.
  bool allow(const std::uint8_t* addr, int family);
  // Drops entries idle for a second or more (called from the device's timer tick).
  void collectGarbage();
  std::size_t size();

 private:
  struct Bucket {
    std::int64_t tokens = 0;  // in nanoseconds of credit
    base::SteadyTime last{};
  };
  std::mutex mu_;
  std::unordered_map<std::uint64_t, Bucket> table_;
};

}  // namespace wgengine
