// The sliding window over received counters: each counter is accepted once, counters too
// far behind the newest are refused, and so are counters at the protocol's hard limit.
#pragma once

#include <array>
#include <cstdint>

namespace wgengine {

inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);  // 2^64 - 2^13 - 1
inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;

class ReplayWindow {
 public:
  static constexpr unsigned kBlocks = 128;  // 8192 bits
  static constexpr std::uint64_t kWindow = (kBlocks - 1) * 64;

  // True (and records the counter) when it is new and inside the window.
  bool accept(std::uint64_t counter);
  void reset();

 private:
  std::array<std::uint64_t, kBlocks> bits_{};
  std::uint64_t last_ = 0;  // newest accepted counter + 1; 0 before the first
};

}  // namespace wgengine
