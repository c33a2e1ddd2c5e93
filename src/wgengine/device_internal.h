// The device's private state that tests set or read: load and the send counter.
#pragma once

#include <mutex>

#include "wgengine/device.h"

namespace wgengine {

struct DeviceTestAccess {
  static bool underLoad(Device& d) { return d.underLoad(); }
  // Under load from now on, as after an endless flood.
  static void forceUnderLoad(Device& d) {
    std::lock_guard lock(d.loadMu_);
    d.underLoadUntil_ = base::SteadyTime::max();
  }
  // The next send counter of the peer's current session; false without one.
  static bool setNextSendCounter(Device& d, const PublicKey& key, std::uint64_t counter) {
    PeerPtr peer = d.lookupPeer(key);
    if (!peer) return false;
    std::lock_guard pl(peer->mu);
    if (!peer->current) return false;
    peer->current->sendCounter = counter;
    return true;
  }
};

}  // namespace wgengine
