// Fault injection over the whole life of a full tunnel in the simulated Mac: every
// distinct tool command of the interface configuration, its teardown and the emergency
// restore fails in turn, once (a passing hiccup) and for good (a refusal that stays), and
// hangs in turn, once and for good (killed at its deadline, waited out on the clock seam).
// Each run must end with the Mac's routes and DNS exactly as before, or with the network
// journal holding what is still to undo, which a later replay (the next start) then
// undoes. The table of scenarios and their outcome is printed.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <set>

#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/tool_deadline.h"
#include "macnet/fixture.h"
#include "netjournal/journal.h"
#include "wireguard/net_state.h"

using V = std::vector<std::string>;

namespace {

struct MacView {
  std::multiset<std::string> routes;
  std::vector<std::pair<V, V>> services;
  bool operator==(const MacView&) const = default;
};

MacView view(const macnet::State& s) {
  MacView v;
  for (const auto& r : s.routes) v.routes.insert(r.family + " " + r.dest + " " + r.gateway + " " + r.iface);
  for (const auto& svc : s.services) v.services.emplace_back(svc.dns, svc.search);
  return v;
}

wireguard::ParsedConf fullTunnel() {
  wireguard::ParsedConf c;
  c.Addresses = {"10.8.0.2/24"};
  c.DNS = {"10.8.0.1"};
  c.MTU = 1420;
  c.AllowedIPs = {"0.0.0.0/0"};
  return c;
}

std::shared_ptr<netjournal::Journal> journalAt(const std::string& path) {
  return std::make_shared<netjournal::Journal>([path]() -> base::Result<std::string> { return path; });
}

// The tunnel's life: up, then the ordinary teardown, then (as the button would) the
// emergency restore.
enum class Path { Teardown, Emergency };

void life(wireguard::DarwinNet& net, Path path) {
  auto conf = fullTunnel();
  (void)net.applyNetConfig("utun5", conf);
  if (path == Path::Teardown) (void)net.clearNetConfig("utun5", &conf);
  else (void)net.RestoreDarwinNetwork();
}

struct Outcome {
  std::string text;
  bool ok = false;
};

// Real stand-in processes, each command's deadline cut to a moment (the product's own is
// base::kToolDeadline): what is proven is that a hung child is killed and the caller goes on.
class ShortDeadlines final : public base::Runner {
 public:
  std::atomic<int> unboundedHangs{0};  // commands that came without a deadline

  base::CommandResult run(const base::Command& cmd) override {
    base::Command shortened = cmd;
    if (!cmd.timeout) unboundedHangs.fetch_add(1);
    shortened.timeout = std::chrono::milliseconds(250);
    return base::systemRunner().run(shortened);
  }
  base::Result<std::unique_ptr<base::Process>> start(const base::Command& cmd, const base::StartOptions& o) override {
    return base::systemRunner().start(cmd, o);
  }
};

// One scenario: `fault` on, the tunnel's life, the fault off, and what the journal leaves
// undone by a replay as the next start would run it.
template <class ToolRunner = macnet::InProcessRunner>
Outcome run(const macnet::Fault& fault, Path path) {
  base::TempDir dir;
  std::string journal = dir.file(netjournal::kFileName);
  macnet::SimMac mac;
  ToolRunner inProcess;
  base::ScopedRunner use(inProcess);
  base::FakeClock clock;
  base::ScopedClock useClock(clock);
  mac.addUtun("utun5");
  MacView before = view(mac.state());
  mac.edit([&](macnet::State& s) { s.faults = {fault}; });
  {
    wireguard::DarwinNet net(journalAt(journal));
    life(net, path);
  }
  mac.edit([](macnet::State& s) { s.faults.clear(); });
  if (int n = inProcess.unboundedHangs.load()) return {base::sprintf("%d tool run(s) without a deadline", n), false};
  MacView after = view(mac.state());
  if (after == before && !base::exists(journal)) return {"restored", true};
  if (after != before && !base::exists(journal)) return {"LEFT BROKEN, journal empty", false};
  // The process ends here; the next start replays what is written down.
  auto text = base::readFile(journal);
  auto j = base::parseJson(*text);
  if (!j) return {"journal damaged", false};
  (*j)["pid"] = 999999999;
  (void)base::writeFileAtomic(journal, base::marshalIndent(*j), 0600);
  auto rec = netjournal::fromJson(*j);
  std::size_t entries = rec ? rec->dns.size() + rec->routes.size() + rec->pins.size() + rec->addresses.size() : 0;
  wireguard::DarwinNet next(journalAt(journal));
  next.replayLeftJournal("start", true);
  if (view(mac.state()) == before && !base::exists(journal)) {
    return {after == before ? base::sprintf("restored; journal held %d entries (an address, a search domain "
                                            "set again), replay cleared them",
                                            entries)
                            : base::sprintf("journal held %d entries; replay restored", entries),
            true};
  }
  return {"LEFT BROKEN after replay", false};
}

TEST(FaultSweep, EveryStepOfApplyTeardownAndEmergencyRestoreFailingInTurn) {
  for (Path path : {Path::Teardown, Path::Emergency}) {
    // The commands of a clean run, each one a scenario.
    std::vector<std::pair<std::string, std::string>> steps;  // tool, joined arguments
    {
      macnet::SimMac mac;
      macnet::InProcessRunner inProcess;
      base::ScopedRunner use(inProcess);
      mac.addUtun("utun5");
      wireguard::DarwinNet net;
      life(net, path);
      std::set<std::pair<std::string, std::string>> seen;
      for (const auto& e : mac.state().log) {
        std::pair<std::string, std::string> step{e.tool, base::join(e.args, " ")};
        if (e.as == "user" && seen.insert(step).second) steps.push_back(step);
      }
    }
    ASSERT_GT(steps.size(), 20u);
    std::cout << "\n== " << (path == Path::Teardown ? "apply, then teardown" : "apply, then emergency restore")
              << ": " << steps.size() << " distinct commands, each failing and hanging, once and for good\n";
    int failures = 0;
    struct Mode {
      const char* name;
      int count;
      bool hang;
    };
    for (const auto& [tool, args] : steps) {
      for (Mode m : {Mode{"fails once   ", 1, false}, Mode{"fails always ", -1, false}, Mode{"hangs once   ", 1, true},
                     Mode{"hangs always ", -1, true}}) {
        macnet::Fault f{.tool = tool, .match = args, .output = tool + ": injected failure (Operation timed out)",
                        .code = 1, .count = m.count, .hang = m.hang};
        Outcome o = run(f, path);
        std::string what = (tool + " " + args).substr(0, 62);
        std::cout << "  " << m.name << what << std::string(63 - what.size(), ' ') << o.text << "\n";
        if (!o.ok) {
          ++failures;
          ADD_FAILURE() << tool << " " << args << " " << base::trimSpace(m.name) << ": " << o.text;
        }
      }
    }
    std::cout << "== " << failures << " scenario(s) left the Mac broken\n";
  }
}

// The same through real processes: each hung stand-in is killed with its process group,
// and the teardown, the emergency restore and the replay go on past it.
TEST(FaultSweep, HungToolsAreKilledAndTheRestoreGoesOn) {
  struct Case {
    Path path;
    const char* tool;
    const char* match;
  };
  for (const Case& c : {Case{Path::Teardown, "networksetup", "-setdnsservers"},
                        Case{Path::Emergency, "route", "-n get default"}}) {
    macnet::Fault f{.tool = c.tool, .match = c.match, .count = -1, .hang = true};
    Outcome o = run<ShortDeadlines>(f, c.path);
    EXPECT_TRUE(o.ok) << c.tool << " " << c.match << (c.path == Path::Teardown ? " (teardown): " : " (emergency): ")
                      << o.text;
  }
}

}  // namespace
