/*
 * Per-source token buckets whose credit is counted in nanoseconds: each handshake costs 1e9 /
 * kPacketsPerSecond ns, and a bucket holds at most kBurst handshakes' worth. `allow` folds the
 * address into a 64-bit key, refills that source's bucket by the time since its last packet and
 * spends one cost. `collectGarbage` drops idle buckets, and `size` reports the table size; `mu_`
 * guards the table in all three.
 */
#include "wgengine/ratelimiter.h"

namespace wgengine {

namespace {
// 1e9 / 50 = 20,000,000 ns: one handshake every 20 ms refills one token.
constexpr std::int64_t kCost = 1'000'000'000 / RateLimiter::kPacketsPerSecond;
// 5 × 20,000,000 = 100,000,000 ns, so an idle bucket is full again after 100 ms.
constexpr std::int64_t kMaxTokens = kCost * RateLimiter::kBurst;
}  // namespace

bool RateLimiter::allow(const std::uint8_t* addr, int family) {
  // IPv4 keys carry a tag in the top bits over the 32-bit address; an IPv6 key is built from its
  // first 8 bytes, multiplied and offset.
  std::uint64_t key = family == 4 ? 0x4ULL << 60 : 0;
  int n = family == 4 ? 4 : 8;  // IPv6: the /64
  std::uint64_t a = 0;
  for (int i = 0; i < n; ++i) a = (a << 8) | addr[i];
  key ^= family == 4 ? a : a * 0x9e3779b97f4a7c15ULL + 1;
  base::SteadyTime now = base::clock().steadyNow();
  std::lock_guard lock(mu_);
  auto it = table_.find(key);
  if (it == table_.end()) {
    // A full table refuses every new source until `collectGarbage` frees entries; known sources
    // still pass.
    if (table_.size() >= kMaxEntries) return false;
    // A new source starts with a full bucket, less the cost of this handshake.
    table_.emplace(key, Bucket{kMaxTokens - kCost, now});
    return true;
  }
  Bucket& b = it->second;
  std::int64_t gained = std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count();
  // Credit grows by the elapsed nanoseconds and is capped at the burst; a negative interval adds
  // nothing. Example: 10 ms after a spend, a bucket at 0 holds 10,000,000, which is still under
  // kCost, so the handshake is refused.
  b.tokens = std::min(kMaxTokens, b.tokens + std::max<std::int64_t>(gained, 0));
  b.last = now;
  if (b.tokens < kCost) return false;
  b.tokens -= kCost;
  return true;
}

void RateLimiter::collectGarbage() {
  base::SteadyTime now = base::clock().steadyNow();
  std::lock_guard lock(mu_);
  // A bucket idle for a second has long refilled, so dropping it loses nothing: a return visit
  // starts full as before.
  std::erase_if(table_, [&](const auto& kv) { return now - kv.second.last >= std::chrono::seconds(1); });
}

std::size_t RateLimiter::size() {
  std::lock_guard lock(mu_);
  return table_.size();
}

}  // namespace wgengine
