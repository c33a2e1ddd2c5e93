// The transport keys of one session and their use: the send counter, the replay window
// of the receive side, and when the session began.
//
// The data paths hold a keypair (a shared pointer) across a batch without the peer's
// lock. Retiring a session therefore never touches the keys: it marks the keypair
// invalid, every use checks that first, and the keys are wiped (by Secret) only when the
// last holder lets go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "wgengine/crypto.h"
#include "wgengine/replay.h"

namespace wgengine {

struct Peer;

struct Keypair {
  SymmetricKey sendKey;
  SymmetricKey receiveKey;
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  bool initiator = false;
  base::SteadyTime created{};
  std::atomic<std::uint64_t> sendCounter{0};
  std::mutex replayMu;
  ReplayWindow replay;
  Peer* peer = nullptr;  // the peer outlives the keypairs it holds

  bool usable() const { return valid_.load(std::memory_order_acquire); }
  void invalidate() { valid_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> valid_{true};
};

using KeypairPtr = std::shared_ptr<Keypair>;

}  // namespace wgengine
