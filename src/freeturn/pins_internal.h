// The pins' pieces, shared by their files (patterns, route tools, record, verification,
// watchdog, gateway watch) and their tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "freeturn/pins.h"

namespace freeturn {

// The addresses the free-turn client's log lines name: a pinned relay or TURN server, and
// the DNS servers it reports.
std::string extractPinnedRemote(std::string_view line);
std::vector<std::string> extractDNSRemotes(std::string_view line);
// The pinnable IPv4 host of an "ip:port", "[ip]:port" or bare address, else "";
// normalizePinRemote also takes a prefix "a.b.c.d/n" (as the network with its length).
std::string hostIPFromAddr(std::string_view text);
std::string normalizePinRemote(std::string_view text);
// The LAN gateway: the default route's when it does not lead into a tunnel, else the
// router DHCP gave an "en" interface; "" when neither is known.
std::string darwinPhysicalGateway();
struct PinVerification {
  bool verified = false;
  std::string text;
};
PinVerification verifyDarwinHostRoute(std::string_view address, std::string_view gateway);
// Adds the host route through the gateway (after deleting any old one); "File exists"
// counts as added.
base::Result<void> addDarwinHostRoute(std::string_view address, std::string_view gateway);
// True when the route is gone (deleted, or not there).
bool deleteDarwinHostOrNetRoute(std::string_view target);
// The gateway for a log line: "(unknown)" when empty.
std::string gwOr(std::string_view gateway);
// Appends a non-empty value that the list does not hold yet.
void appendUnique(std::vector<std::string>& list, const std::string& value);

// The record's private state and its gateway watch's single look, for tests.
struct PinsTestAccess {
  static std::vector<std::string> trackedRemotes(pinnedRoutes& pins) { return pins.trackedRemotes(); }
  static std::string gatewaySnapshot(pinnedRoutes& pins) { return pins.gatewaySnapshot(); }
  static void followGateway(pinnedRoutes& pins) { pins.followGateway(); }
};

}  // namespace freeturn
