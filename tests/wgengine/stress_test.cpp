// Two devices with all their workers running on loopback UDP (no root), traffic flowing
// both ways while keys, peers, preshared keys, keepalives and allowed IPs change through
// UAPI from other threads. Built to run under ThreadSanitizer and AddressSanitizer
// (scripts/sanitize.sh runs the engine's tests with both): it asserts that nothing
// crashes, that every delivered packet is one that was sent, and that the tunnel works
// again once the configuration settles.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <random>
#include <thread>

#include "base/clock.h"
#include "harness.h"

namespace wgtest {
namespace {

// A TUN device fed by the test: read blocks until packets are queued or it is closed;
// write records what the tunnel delivered.
class TrafficTun final : public Tun {
 public:
  base::Result<std::size_t> read(std::span<Packet> packets) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return base::failf("tun closed");
    std::size_t n = 0;
    while (n < packets.size() && !queue_.empty()) {
      ByteVec& q = queue_.front();
      std::copy(q.begin(), q.end(), packets[n].data + kHeadroom);
      packets[n].offset = kHeadroom;
      packets[n].length = q.size();
      queue_.pop_front();
      ++n;
    }
    cv_.notify_all();
    return n;
  }
  base::Result<void> write(std::span<Packet> packets) override {
    std::lock_guard lock(mu_);
    for (Packet& p : packets) {
      std::string payload = payloadOf(ByteVec(p.bytes(), p.bytes() + p.length));
      if (payload.rfind("final", 0) == 0) ++finals_;
      if (payload.rfind("final", 0) != 0 && payload.rfind("stress", 0) != 0) ++strangers_;
      ++delivered_;
    }
    return {};
  }
  base::Result<std::string> name() override { return std::string("utun9"); }
  int mtu() override { return 1420; }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Queues a burst and waits until the device has taken it (or the TUN is closed).
  void sendBurst(const std::vector<ByteVec>& burst) {
    std::unique_lock lock(mu_);
    for (auto& p : burst) queue_.push_back(p);
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || queue_.empty(); });
  }
  int finals() {
    std::lock_guard lock(mu_);
    return finals_;
  }
  int strangers() {
    std::lock_guard lock(mu_);
    return strangers_;
  }
  int delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ByteVec> queue_;
  bool closed_ = false;
  int finals_ = 0, strangers_ = 0, delivered_ = 0;
};

struct Side {
  explicit Side(const char* tunnelAddress) : tunnelAddress(tunnelAddress), key(generatePrivateKey()) {
    tun = std::make_shared<TrafficTun>();
    device = std::make_unique<Device>(tun, createDefaultBind(), std::make_shared<Logger>(LogLevel::Silent, ""));
    id.set(key);
  }
  std::string publicHex() const { return toHex(id.publicKey); }
  std::string endpoint() { return "127.0.0.1:" + std::to_string(device->listenPort()); }

  const char* tunnelAddress;
  PrivateKey key;
  Identity id;
  std::shared_ptr<TrafficTun> tun;
  std::unique_ptr<Device> device;
};

// The whole configuration of `self` with `other` as its one peer.
std::string fullConfig(Side& self, Side& other, const char* otherAddress) {
  return "private_key=" + toHex(self.key) + "\nreplace_peers=true\npublic_key=" + other.publicHex() +
         "\nendpoint=" + other.endpoint() + "\nallowed_ip=" + otherAddress + "/32\n";
}

TEST(Stress, TrafficWhileKeysPeersAndAllowedIpsChange) {
  Side a("10.0.0.1"), b("10.0.0.2");
  ASSERT_TRUE(a.device->up());
  ASSERT_TRUE(b.device->up());
  ASSERT_TRUE(a.device->ipcSet(fullConfig(a, b, "10.0.0.2")));
  ASSERT_TRUE(b.device->ipcSet(fullConfig(b, a, "10.0.0.1")));

  std::atomic<bool> stop{false};
  auto traffic = [&](Side& from, const char* to) {
    std::vector<ByteVec> burst;
    for (int i = 0; i < 16; ++i) burst.push_back(ipv4(from.tunnelAddress, to, "stress " + std::to_string(i)));
    while (!stop.load()) from.tun->sendBurst(burst);
  };
  std::jthread trafficA([&] { traffic(a, "10.0.0.2"); });
  std::jthread trafficB([&] { traffic(b, "10.0.0.1"); });
  // The changes start on a live tunnel, with sessions in use both ways.
  EXPECT_TRUE(base::pollUntil([&] { return a.tun->delivered() > 0 && b.tun->delivered() > 0; },
                              std::chrono::seconds(30), std::chrono::milliseconds(10)));

  // Two threads change the configuration of each side at random, a third reads it.
  std::mutex keyMu;  // A's key and B's view of it change together
  auto changeA = [&] {
    std::mt19937 rng(1);
    for (int i = 0; i < 150; ++i) {
      switch (rng() % 5) {
        case 0: {
          std::lock_guard lock(keyMu);
          std::string oldPublic = a.publicHex();
          a.key = generatePrivateKey();
          a.id.set(a.key);
          (void)a.device->ipcSet("private_key=" + toHex(a.key) + "\n");
          (void)b.device->ipcSet("public_key=" + oldPublic + "\nremove=true\npublic_key=" + a.publicHex() +
                                 "\nallowed_ip=10.0.0.1/32\n");
          break;
        }
        case 1:
          (void)a.device->ipcSet("public_key=" + b.publicHex() + "\nreplace_allowed_ips=true\nallowed_ip=" +
                                 (rng() % 2 ? "10.0.0.2/32" : "10.0.0.0/24") + "\nallowed_ip=fd00::2/128\n");
          break;
        case 2:
          (void)a.device->ipcSet("public_key=" + b.publicHex() + "\nremove=true\n");
          (void)a.device->ipcSet("public_key=" + b.publicHex() + "\nendpoint=" + b.endpoint() +
                                 "\nallowed_ip=10.0.0.2/32\n");
          break;
        case 3: {
          std::string psk = rng() % 2 ? std::string(64, '0') : std::string(64, '7');
          (void)a.device->ipcSet("public_key=" + b.publicHex() + "\npreshared_key=" + psk + "\n");
          break;
        }
        default: (void)a.device->ipcSet("private_key=" + toHex(a.key) + "\n"); break;
      }
    }
  };
  auto changeB = [&] {
    std::mt19937 rng(2);
    for (int i = 0; i < 150; ++i) {
      std::string other = toHex(generatePrivateKey());
      switch (rng() % 4) {
        case 0:
          (void)b.device->ipcSet("public_key=" + other + "\nallowed_ip=10.0.0.0/8\n");
          (void)b.device->ipcSet("public_key=" + other + "\nremove=true\n");
          break;
        case 1: {
          std::lock_guard lock(keyMu);
          (void)b.device->ipcSet("public_key=" + a.publicHex() + "\npersistent_keepalive_interval=" +
                                 std::to_string(rng() % 2) + "\n");
          break;
        }
        case 2: {
          std::lock_guard lock(keyMu);
          (void)b.device->ipcSet("public_key=" + a.publicHex() + "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.1/32\n");
          break;
        }
        default: {
          std::string psk = rng() % 2 ? std::string(64, '0') : std::string(64, '7');
          std::lock_guard lock(keyMu);
          (void)b.device->ipcSet("public_key=" + a.publicHex() + "\npreshared_key=" + psk + "\n");
          break;
        }
      }
    }
  };
  std::atomic<bool> changing{true};
  std::jthread reader([&] {
    while (changing.load()) {
      (void)a.device->ipcGet();
      (void)b.device->ipcGet();
      std::this_thread::yield();
    }
  });
  {
    std::jthread ca(changeA), cb(changeB);
  }
  changing = false;
  reader.join();
  stop = true;

  // Settled: one consistent configuration on both sides, and traffic gets through again.
  ASSERT_TRUE(a.device->ipcSet(fullConfig(a, b, "10.0.0.2") + "preshared_key=" + std::string(64, '0') + "\n"));
  ASSERT_TRUE(b.device->ipcSet(fullConfig(b, a, "10.0.0.1") + "preshared_key=" + std::string(64, '0') + "\n"));
  trafficA.join();
  trafficB.join();
  std::vector<ByteVec> toB{ipv4("10.0.0.1", "10.0.0.2", "final a")}, toA{ipv4("10.0.0.2", "10.0.0.1", "final b")};
  bool through = base::pollUntil(
      [&] {
        if (b.tun->finals() == 0) a.tun->sendBurst(toB);
        if (a.tun->finals() == 0) b.tun->sendBurst(toA);
        return a.tun->finals() > 0 && b.tun->finals() > 0;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50));
  EXPECT_TRUE(through) << "delivered to A " << a.tun->delivered() << ", to B " << b.tun->delivered();
  EXPECT_EQ(0, a.tun->strangers());
  EXPECT_EQ(0, b.tun->strangers());

  a.tun->close();
  b.tun->close();
  a.device->close();
  b.device->close();
}

}  // namespace
}  // namespace wgtest
