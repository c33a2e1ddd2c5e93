// The network journal: what a process killed while connected left on a simulated Mac
// (DNS on the tunnel's servers, split defaults, host pins) comes back at the next start
// and through the emergency restore alone; a journal this program does not understand,
// or one of a running process, is left alone; what cannot be undone stays written down.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "macnet/fixture.h"
#include "net_fakes.h"
#include "netjournal/journal.h"
#include "wireguard/manager.h"
#include "wireguard/net_state.h"

using V = std::vector<std::string>;

namespace {

// The Mac's routes of both families and each service's DNS and search domains.
struct MacView {
  std::multiset<std::string> routes;
  std::vector<std::pair<V, V>> services;
  bool operator==(const MacView&) const = default;
};

MacView view(const macnet::SimMac& mac) {
  MacView v;
  for (const char* fam : {"inet", "inet6"}) {
    for (const auto& l : mac.routeLines(fam)) v.routes.insert(std::string(fam) + " " + l);
  }
  for (const auto& svc : mac.state().services) v.services.emplace_back(svc.dns, svc.search);
  return v;
}

void PrintTo(const MacView& v, std::ostream* os) {
  for (const auto& r : v.routes) *os << "\n  " << r;
  for (const auto& [dns, search] : v.services) *os << "\n  dns " << base::join(dns, ",") << " search " << base::join(search, ",");
}

wireguard::ParsedConf fullTunnel() {
  wireguard::ParsedConf c;
  c.Addresses = {"10.8.0.2/24"};
  c.DNS = {"10.8.0.1"};
  c.MTU = 1420;
  c.AllowedIPs = {"0.0.0.0/0"};
  return c;
}

// A pid that no process has any more.
pid_t endedPid() {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  int status = 0;
  ::waitpid(p, &status, 0);
  return p;
}

// The journal file as if the process that wrote it had been killed: its pid is one of
// an ended process.
void orphan(const std::string& path) {
  auto text = base::readFile(path);
  ASSERT_TRUE(text) << path;
  auto j = base::parseJson(*text);
  ASSERT_TRUE(j);
  (*j)["pid"] = endedPid();
  ASSERT_TRUE(base::writeFileAtomic(path, base::marshalIndent(*j), 0600));
}

std::shared_ptr<netjournal::Journal> journalAt(const std::string& path) {
  return std::make_shared<netjournal::Journal>([path]() -> base::Result<std::string> { return path; });
}

// A connected tunnel on utun5 and a pinned relay address, then the process is killed:
// the utun and its routes go with it, the rest stays on the Mac.
struct Crash {
  base::TempDir dir;
  std::string path = dir.file(netjournal::kFileName);
  macnet::SimMac mac;
  MacView before;

  void connectAndDie() {
    mac.addUtun("utun5");
    before = view(mac);
    wireguard::DarwinNet net(journalAt(path));
    ASSERT_TRUE(net.applyNetConfig("utun5", fullTunnel()));
    // The proxy's pin of the relay peer, as freeturn writes it down.
    net.journal().recordPin({"203.0.113.10", "192.168.1.1"});
    ASSERT_TRUE(base::runner().run({.program = "route", .args = {"-n", "add", "-host", "203.0.113.10", "192.168.1.1"}}).ok());
    ASSERT_TRUE(base::exists(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    orphan(path);
    mac.removeInterface("utun5");
    ASSERT_NE(view(mac), before) << "the crash left nothing behind";
  }
};

TEST(NetJournal, RecordRoundTripsAndKeepsTheFirstSavedDnsOfAService) {
  base::TempDir dir;
  std::string path = dir.file("j.json");
  netjournal::Journal j([path]() -> base::Result<std::string> { return path; });
  j.recordDNS({"Wi-Fi", "Empty", "home.arpa"});
  j.recordDNS({"Wi-Fi", "10.8.0.1", "Empty"});  // a second apply: the tunnel's own values
  j.recordRoute({"inet", "0.0.0.0/1", "utun5"});
  j.recordRoute({"inet", "0.0.0.0/1", "utun5"});
  j.recordAddress({"utun5", "inet", "10.8.0.2"});
  j.recordPin({"203.0.113.10", "192.168.1.1"});
  j.setDefaultRoute({"192.168.1.1", "en0"});
  auto file = j.readFile();
  ASSERT_EQ(file.kind, netjournal::FileState::Readable) << file.reason;
  EXPECT_EQ(file.record, j.snapshot());
  EXPECT_EQ(file.record.dns, (std::vector<netjournal::DNSEntry>{{"Wi-Fi", "Empty", "home.arpa"}}));
  EXPECT_EQ(file.record.routes.size(), 1u);
  EXPECT_EQ(file.record.pid, ::getpid());
  EXPECT_FALSE(file.record.pidStart.empty());
  EXPECT_TRUE(netjournal::writerAlive(file.record));

  j.forgetDNS("Wi-Fi");
  j.forgetRoutesOn("utun5");
  j.forgetAddressesOn("utun5");
  EXPECT_TRUE(base::exists(path)) << "a pin is still to undo";
  j.forgetPin("203.0.113.10");
  EXPECT_FALSE(base::exists(path)) << "nothing left to undo leaves no file";
}

TEST(NetJournal, KilledWhileConnectedTheNextStartPutsTheMacBack) {
  Crash crash;
  crash.connectAndDie();
  if (HasFatalFailure()) return;
  wgtest::LogCapture log;
  wireguard::DarwinNet next(journalAt(crash.path));
  next.replayLeftJournal("start", true);
  EXPECT_EQ(view(crash.mac), crash.before);
  EXPECT_FALSE(base::exists(crash.path)) << *base::readFile(crash.path);
  EXPECT_TRUE(next.journal().snapshot().empty());
  EXPECT_TRUE(log.anyContains("wireguard: replaying network journal of ended process"));
  EXPECT_TRUE(log.has("wireguard: network journal replay (start) done"));

  // A second start finds nothing to do.
  crash.mac.clearLog();
  wireguard::DarwinNet third(journalAt(crash.path));
  third.replayLeftJournal("start", true);
  EXPECT_TRUE(crash.mac.commandLines().empty()) << base::join(crash.mac.commandLines(), "\n");
}

TEST(NetJournal, KilledWhileConnectedTheEmergencyRestoreAlonePutsTheMacBack) {
  Crash crash;
  crash.connectAndDie();
  if (HasFatalFailure()) return;
  wireguard::Manager m(crash.path);
  auto res = m.EmergencyDisconnect();
  EXPECT_TRUE(res) << res.error().message();
  EXPECT_EQ(view(crash.mac), crash.before);
  EXPECT_FALSE(base::exists(crash.path));
}

TEST(NetJournal, WhatCannotBeUndoneStaysForTheNextTry) {
  Crash crash;
  crash.connectAndDie();
  if (HasFatalFailure()) return;
  // The Wi-Fi service refuses its DNS for now.
  crash.mac.edit([](macnet::State& s) {
    s.faults.push_back({.tool = "networksetup", .match = "-setdnsservers Wi-Fi", .output = "** Error: busy", .count = -1});
  });
  {
    wireguard::DarwinNet next(journalAt(crash.path));
    next.replayLeftJournal("start", true);
    auto left = next.journal().snapshot();
    ASSERT_EQ(left.dns.size(), 1u);
    EXPECT_EQ(left.dns[0].service, "Wi-Fi");
    EXPECT_TRUE(left.routes.empty() && left.pins.empty());
    ASSERT_TRUE(base::exists(crash.path));
  }
  // That process ends too; the next one finishes the job.
  orphan(crash.path);
  crash.mac.edit([](macnet::State& s) { s.faults.clear(); });
  wireguard::DarwinNet last(journalAt(crash.path));
  last.replayLeftJournal("start", true);
  EXPECT_EQ(view(crash.mac), crash.before);
  EXPECT_FALSE(base::exists(crash.path));
}

TEST(NetJournal, AJournalNotUnderstoodOrOfARunningProcessIsLeftAlone) {
  struct Case {
    std::string name;
    std::function<std::string()> text;
    std::string logged;
  };
  // Another live process: the one that started this test.
  pid_t parent = ::getppid();
  const std::vector<Case> cases = {
      {"newer format", [] { return std::string(R"({"format": 2, "pid": 1, "dns": [{"service": "Wi-Fi"}]})"); },
       "not understood (format 2 (this program writes 1)) — left alone, not replayed"},
      {"no format", [] { return std::string(R"({"pid": 1})"); }, "not understood (no format)"},
      {"damaged", [] { return std::string("{\"format\": 1, \"routes\": ["); }, "not understood (damaged JSON"},
      {"running writer",
       [parent] {
         return base::sprintf(R"({"format": 1, "pid": %d, "pid_start": "%s", "routes": [{"family": "inet", "dest": "0.0.0.0/1", "iface": "utun5"}]})",
                              parent, netjournal::processStartTag(parent));
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    std::string path = dir.file(netjournal::kFileName);
    macnet::SimMac mac;
    std::string text = c.text();
    ASSERT_TRUE(base::writeFileAtomic(path, text, 0600));
    wgtest::LogCapture log;
    wireguard::DarwinNet net(journalAt(path));
    net.replayLeftJournal("start", true);
    EXPECT_TRUE(mac.commandLines().empty()) << base::join(mac.commandLines(), "\n");
    if (!c.logged.empty()) EXPECT_TRUE(log.anyContains(c.logged)) << c.name;
    else EXPECT_TRUE(log.anyContains("belongs to running process"));
    // Our own changes never overwrite it.
    mac.addUtun("utun5");
    ASSERT_TRUE(net.applyNetConfig("utun5", fullTunnel()));
    EXPECT_EQ(*base::readFile(path), text);
    EXPECT_FALSE(net.journal().snapshot().empty()) << "still kept in memory";
  }
}

}  // namespace
