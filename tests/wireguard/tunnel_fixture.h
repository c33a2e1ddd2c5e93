// Shared pieces of the embedded-tunnel and tunnel-manager tests: configs, and a test
// that runs inside a fresh network namespace (so the real TUN devices it creates never
// touch the host) against a simulated Mac.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/runner.h"
#include "base/strings.h"
#include "macnet/fixture.h"
#include "net_fakes.h"
#include "wireguard/userspace.h"
#include "support/netns.h"

namespace wgtest {

// Keys from the wg(8) manual page; no peer ever answers them here.
inline constexpr char kPrivateKey[] = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
inline constexpr char kPeerKey[] = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

struct ConfOptions {
  std::string endpoint = "198.51.100.9:51820";
  int mtu = 1420;
  bool tableOff = false;
  std::string allowed = "0.0.0.0/0";
  std::string address = "10.8.0.2/24";
  std::string dns = "10.8.0.1";
};

inline std::string confText(const ConfOptions& o = {}) {
  std::string t = "[Interface]\nPrivateKey = " + std::string(kPrivateKey) + "\nAddress = " + o.address +
                  "\nDNS = " + o.dns + "\nMTU = " + std::to_string(o.mtu) + "\n";
  if (o.tableOff) t += "Table = off\n";
  t += "\n[Peer]\nPublicKey = " + std::string(kPeerKey) + "\nAllowedIPs = " + o.allowed +
       "\nEndpoint = " + o.endpoint + "\nPersistentKeepalive = 25\n";
  return t;
}

// A fresh namespace entered by the test's thread, a simulated Mac with the first utun
// device the kernel will hand out, and a fresh network state with its embedded-tunnel
// slot. Whatever the test leaves running is stopped before the namespace goes.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_TRUE(ns_.ready()) << "could not create " << ns_.name();
    inside_.emplace(ns_.name());
    ASSERT_TRUE(inside_->entered()) << "could not enter " << ns_.name();
    mac_.addUtun("utun0");
  }
  void TearDown() override {
    if (inside_ && inside_->entered()) (void)us.stopUserspace();
  }

  std::string writeConf(const ConfOptions& o = {}, const std::string& name = "key.conf") {
    std::string path = dir_.file(name);
    EXPECT_TRUE(base::writeFileAtomic(path, confText(o), 0600));
    return path;
  }
  // Links in the namespace, as `ip -o link` lines.
  std::string links() { return ns_.in({"-o", "link", "show"}).output; }
  bool hasUtun() { return base::contains(links(), "utun"); }

  testsupport::ScopedNetns ns_{"us"};
  std::optional<testsupport::EnterNetns> inside_;
  macnet::SimMac mac_;
  base::TempDir dir_;
  wireguard::DarwinNet net;
  wireguard::Userspace us{net};
};

}  // namespace wgtest
