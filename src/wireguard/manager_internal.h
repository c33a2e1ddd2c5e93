// The tunnel manager's pieces, for manager.cpp and its tests.
#pragma once

#include <cstdint>
#include <string_view>

#include "wireguard/manager.h"

namespace wireguard {

// A `wg show` amount in bytes: the unit's factor times the number, cut toward zero.
std::int64_t parseSize(std::string_view unit, std::string_view number);
// Fills Connected, Endpoint, LatestHand and the transfer counters from `wg show` output.
void applyWgShow(std::string_view output, wireguard::Status& st);

// The macOS network state and the embedded tunnel a manager owns, for tests.
struct ManagerTestAccess {
  static DarwinNet& darwinNet(Manager& m) { return m.darwinNet(); }
  static Userspace& userspace(Manager& m) { return m.userspace(); }
};

}  // namespace wireguard
