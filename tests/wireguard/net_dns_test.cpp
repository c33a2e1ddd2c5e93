// DNS through network services: what is set, what is saved and how it goes back.
#include <gtest/gtest.h>

#include "macnet/fixture.h"
#include "net_fakes.h"
#include "support/fake_runner.h"
#include "wireguard/net_dns.h"
#include "wireguard/net_dns_internal.h"
#include "wireguard/net_state.h"

using base::FakeRunner;
using wgtest::ScriptedRunner;
using V = std::vector<std::string>;

namespace {

const char* kServices =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "USB 10/100/1000 LAN\n"
    "*Thunderbolt Bridge\n"
    "Wi-Fi\n";

// The list mixes a padded address, a search domain and an IPv6 address; only the trimmed addresses
// reach -setdnsservers, in the order given. Each enabled service is read (servers, then search
// domains) just before it is set, so its old values are saved first.
TEST(DarwinDNS, OnlyAddressesAreAppliedOnEveryEnabledServiceAndTheOldValuesComeBack) {
  wireguard::DarwinNet net;
  ScriptedRunner r;
  wgtest::LogCapture log;
  r.on("networksetup -listallnetworkservices", FakeRunner::success(kServices));
  // USB answers with two servers; Wi-Fi answers with a sentence, which is saved as "Empty" (see
  // the log check below).
  r.on("networksetup -getdnsservers USB 10/100/1000 LAN", FakeRunner::success("192.168.1.1\n8.8.8.8\n"));
  r.on("networksetup -getdnsservers Wi-Fi", FakeRunner::success("There aren't any DNS Servers set on Wi-Fi.\n"));
  r.on("networksetup -getsearchdomains Wi-Fi", FakeRunner::success("home.arpa\n"));
  r.on("networksetup -getsearchdomains USB 10/100/1000 LAN",
       FakeRunner::success("There aren't any Search Domains set on USB 10/100/1000 LAN.\n"));
  ASSERT_TRUE(net.applyDarwinDNS({" 1.1.1.1 ", "corp.example", "2606:4700::1111"}));
  EXPECT_EQ(r.lines(), (V{"networksetup -listallnetworkservices",
                          "networksetup -getdnsservers USB 10/100/1000 LAN",
                          "networksetup -getsearchdomains USB 10/100/1000 LAN",
                          "networksetup -setdnsservers USB 10/100/1000 LAN 1.1.1.1 2606:4700::1111",
                          "networksetup -getdnsservers Wi-Fi", "networksetup -getsearchdomains Wi-Fi",
                          "networksetup -setdnsservers Wi-Fi 1.1.1.1 2606:4700::1111"}));
  // Index 3 is the USB set command; checking the argument vector shows that a service name with
  // spaces and slashes stays one argument.
  EXPECT_EQ(r.vectors()[3], (V{"networksetup", "-setdnsservers", "USB 10/100/1000 LAN", "1.1.1.1", "2606:4700::1111"}));
  EXPECT_TRUE(log.has("wireguard: DNS [1.1.1.1 2606:4700::1111] applied on \"Wi-Fi\" (was \"Empty\")"));
  {
    auto st = net.state();
    // Multi-line output is saved with its inner newline and without the trailing one; the restore
    // splits it back into one argument per server.
    EXPECT_EQ(st.savedDNS.at("USB 10/100/1000 LAN"), "192.168.1.1\n8.8.8.8");
    EXPECT_EQ(st.savedSearch.at("USB 10/100/1000 LAN"), "Empty");
  }

  r.clear();
  // The restore writes servers, then search domains, for each service in saved order, and passes
  // "Empty" through literally.
  net.restoreDarwinDNS();
  EXPECT_EQ(r.vectors(), (std::vector<V>{
                             {"networksetup", "-setdnsservers", "USB 10/100/1000 LAN", "192.168.1.1", "8.8.8.8"},
                             {"networksetup", "-setsearchdomains", "USB 10/100/1000 LAN", "Empty"},
                             {"networksetup", "-setdnsservers", "Wi-Fi", "Empty"},
                             {"networksetup", "-setsearchdomains", "Wi-Fi", "home.arpa"},
                         }));
  EXPECT_TRUE(log.has("wireguard: restored DNS on \"Wi-Fi\" → [Empty]"));
  // A second restore runs nothing, because the first one used up the saved state.
  r.clear();
  net.restoreDarwinDNS();
  EXPECT_TRUE(r.lines().empty()) << "the saved state is consumed";
}

TEST(DarwinDNS, NothingToApplyAndNoServices) {
  wireguard::DarwinNet net;
  ScriptedRunner r;
  // A list of domains only succeeds without running any command, not even the service listing.
  EXPECT_TRUE(net.applyDarwinDNS({"corp.example", "lan"}));
  EXPECT_TRUE(r.lines().empty());
  // A failed listing with exit status 1 leaves no services, which is an error.
  r.on("networksetup -listallnetworkservices", FakeRunner::failure(1, ""));
  auto res = net.applyDarwinDNS({"1.1.1.1"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "no networksetup services");
  net.restoreDarwinDNS();
  // The one line is the failed listing; the restore adds nothing, so the failed apply saved
  // nothing.
  EXPECT_EQ(r.lines().size(), 1u) << "a restore with nothing saved runs nothing";
}

TEST(DarwinDNS, OneRefusingServiceOfThreeStillSetsAndSavesTheOthers) {
  wireguard::DarwinNet net;
  ScriptedRunner r;
  r.on("networksetup -listallnetworkservices", FakeRunner::success("A\nB\nC\n"));
  // B's failure does not stop C. The error names the failing service and gives the exit status and
  // the trimmed output.
  r.on("networksetup -setdnsservers B 10.8.0.1", FakeRunner::failure(4, "** Error: The parameters were not valid.\n"));
  auto res = net.applyDarwinDNS({"10.8.0.1"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "setdnsservers B: exit status 4 — ** Error: The parameters were not valid.");
  EXPECT_EQ(r.lines().back(), "networksetup -setdnsservers C 10.8.0.1");
  auto st = net.state();
  // All three services are saved and dnsSaved is set, so a restore can still revert A and C.
  EXPECT_EQ(st.savedDNS.size(), 3u);
  EXPECT_TRUE(st.dnsSaved);
}

TEST(DarwinDNS, GetReadsSentencesAsEmpty) {
  ScriptedRunner r;
  r.on("networksetup -getdnsservers X", FakeRunner::success("There aren't any DNS Servers set on X.\n"));
  r.on("networksetup -getdnsservers Y", FakeRunner::success("Y is not a recognized network service.\n"));
  r.on("networksetup -getdnsservers Z", FakeRunner::failure(1, "1.1.1.1"));
  r.on("networksetup -getdnsservers W", FakeRunner::success(" 9.9.9.9\n149.112.112.112 \n"));
  // The "There aren't any" sentence maps to "Empty". Other output, even a sentence, passes through
  // trimmed. A non-zero exit maps to "Empty" whatever its output, and each line is trimmed.
  EXPECT_EQ(wireguard::networksetupGet("X", "-getdnsservers"), "Empty");
  EXPECT_EQ(wireguard::networksetupGet("Y", "-getdnsservers"), "Y is not a recognized network service.");
  EXPECT_EQ(wireguard::networksetupGet("Z", "-getdnsservers"), "Empty");
  EXPECT_EQ(wireguard::networksetupGet("W", "-getdnsservers"), "9.9.9.9\n149.112.112.112");
}

TEST(DarwinDNS, SimulatedMacGetsEveryServiceBackExactly) {
  wireguard::DarwinNet net;
  macnet::SimMac mac;
  mac.edit([](macnet::State& s) {
    // Adds a service with its own servers and search domains, so the round trip covers more than
    // one search list.
    s.services.push_back({"Ethernet Adapter (en4)", true, "en4", {"10.1.1.1", "10.1.1.2"}, {"corp.example", "lab.example"}});
  });
  auto before = mac.state().services;
  ASSERT_TRUE(net.applyDarwinDNS({"10.8.0.1", "vpn.example"}));
  for (const auto& s : mac.state().services) {
    if (s.enabled) EXPECT_EQ(s.dns, V{"10.8.0.1"}) << s.name;
    else EXPECT_TRUE(s.dns.empty()) << "disabled service untouched";
  }
  net.restoreDarwinDNS();
  auto after = mac.state().services;
  ASSERT_EQ(after.size(), before.size());
  // Services are compared by index, so the restore must also leave their order unchanged.
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].dns, before[i].dns) << after[i].name;
    EXPECT_EQ(after[i].search, before[i].search) << after[i].name;
  }
  // No command line may mention the disabled service.
  for (const auto& line : mac.commandLines()) {
    EXPECT_FALSE(base::contains(line, "Thunderbolt")) << line;
  }
}

TEST(DarwinDNS, SimulatedServiceThatRefusesItsDnsIsNamedAndTheRestStillComeBack) {
  wireguard::DarwinNet net;
  macnet::SimMac mac;
  // Makes the simulated USB service refuse any server change.
  mac.edit([](macnet::State& s) { s.service("USB 10/100/1000 LAN")->refuseDns = true; });
  auto before = mac.state().services;
  auto res = net.applyDarwinDNS({"10.8.0.1"});
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::hasPrefix(res.error().message(), "setdnsservers USB 10/100/1000 LAN: exit status 4 — "))
      << res.error().message();
  // The refusing service does not stop the later Wi-Fi service from being set.
  EXPECT_EQ(mac.state().service("Wi-Fi")->dns, V{"10.8.0.1"});
  net.restoreDarwinDNS();
  auto after = mac.state().services;
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].dns, before[i].dns) << after[i].name;
    EXPECT_EQ(after[i].search, before[i].search) << after[i].name;
  }
}

}  // namespace
