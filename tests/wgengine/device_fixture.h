// Two devices on the in-memory network, configured as peers of each other and up,
// driven by hand in virtual time.
#pragma once

#include <gtest/gtest.h>

#include "base/clock.h"
#include "harness.h"

namespace wgtest {

using namespace std::chrono_literals;

class DeviceTest : public ::testing::Test {
 protected:
  DeviceTest() : scoped(clock) {}

  void SetUp() override {
    a = std::make_unique<Node>(net, "198.51.100.1:51820");
    b = std::make_unique<Node>(net, "203.0.113.2:51820");
    configure(*a, *b, "10.0.0.2/32", true);
    configure(*b, *a, "10.0.0.1/32", false);
    ASSERT_TRUE(a->device->up());
    ASSERT_TRUE(b->device->up());
  }

  // Gives `self` the peer `other`, owning `allowed`, with or without its endpoint.
  void configure(Node& self, Node& other, const char* allowed, bool withEndpoint, const std::string& extra = "") {
    std::string cfg = "private_key=" + self.privateHex() + "\npublic_key=" + other.publicHex() +
                      "\nallowed_ip=" + allowed + "\n" + extra;
    if (withEndpoint) cfg += "endpoint=" + other.address().toString() + "\n";
    auto r = self.device->ipcSet(cfg);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Moves virtual time in small steps, as the timer worker would see it.
  void advance(base::Duration d) {
    const base::Duration step = 100ms;
    while (d > base::Duration::zero()) {
      base::Duration s = std::min(d, step);
      clock.advance(s);
      d -= s;
      a->device->tick();
      b->device->tick();
      pump(net, {a.get(), b.get()});
    }
  }

  // Sends a packet each way and checks both arrive intact.
  void exchange(const std::string& tag) {
    a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "ping " + tag));
    pump(net, {a.get(), b.get()});
    auto atB = b->tun->take();
    ASSERT_EQ(1u, atB.size()) << tag;
    EXPECT_EQ("ping " + tag, payloadOf(atB[0]));
    b->sendIp(ipv4("10.0.0.2", "10.0.0.1", "pong " + tag));
    pump(net, {a.get(), b.get()});
    auto atA = a->tun->take();
    ASSERT_EQ(1u, atA.size()) << tag;
    EXPECT_EQ("pong " + tag, payloadOf(atA[0]));
  }

  int initiationsFrom(Node& n) {
    Endpoint e = n.address();
    return net.count(MessageType::Initiation, &e);
  }
  int transportFrom(Node& n) {
    Endpoint e = n.address();
    return net.count(MessageType::Transport, &e);
  }

  base::FakeClock clock{false};
  base::ScopedClock scoped;
  Network net;
  std::unique_ptr<Node> a, b;
};

}  // namespace wgtest
