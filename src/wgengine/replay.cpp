/*
 * Sliding window over the receive counters, kept as a ring of 64-bit words. `last_` marks the
 * window's top, and a counter is accepted once only, while it is within kWindow of that top.
 */
#include "wgengine/replay.h"

namespace wgengine {

bool ReplayWindow::accept(std::uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  std::uint64_t next = counter + 1;
  std::uint64_t block = counter / 64;
  if (next > last_) {
    // Blocks between the newest one and the new counter's block are cleared before reuse. Example:
    // last_ = 100 and counter 200 clear blocks 2 and 3.
    std::uint64_t current = last_ == 0 ? 0 : (last_ - 1) / 64;
    std::uint64_t advance = last_ == 0 ? kBlocks : block - current;
    if (advance > kBlocks) advance = kBlocks;
    for (std::uint64_t i = 1; i <= advance; ++i) bits_[(current + i) % kBlocks] = 0;
    if (last_ == 0) bits_[block % kBlocks] = 0;
    last_ = next;
  } else if (last_ - next > kWindow) {
    return false;
  }
  std::uint64_t& word = bits_[block % kBlocks];
  std::uint64_t bit = std::uint64_t{1} << (counter % 64);
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ReplayWindow::reset() {
  bits_.fill(0);
  last_ = 0;
}

}  // namespace wgengine
