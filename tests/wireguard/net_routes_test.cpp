// Route commands: exact vectors, "exists"/"missing" as success, the sudo -n and prompt
// fallbacks, and the netstat parser.
#include <gtest/gtest.h>

#include <algorithm>

#include "macnet/fixture.h"
#include "net_fakes.h"
#include "support/fake_runner.h"
#include "wireguard/net_routes.h"
#include "wireguard/net_routes_internal.h"

using base::FakeRunner;
using wgtest::ScriptedRunner;
using V = std::vector<std::string>;

namespace {

// route's refusal for missing rights. looksLikePrivilegeMsg matches it, which is what sends a
// command on to sudo -n.
const char* kEPERM = "route: writing to routing socket: Operation not permitted";

TEST(DarwinRoutes, AddUsesCanonicalCidrAndTakesAnExistingRouteAsAdded) {
  ScriptedRunner r;
  wgtest::LogCapture log;
  r.on("route -n add -inet 10.0.0.0/8 -interface utun5",
       FakeRunner::failure(1, "route: writing to routing socket: File exists\nadd net 10.0.0.0/8: gateway utun5: File exists\n"));
  EXPECT_TRUE(wireguard::addDarwinRoute("10.1.2.3/8", "utun5"));
  EXPECT_TRUE(wireguard::addDarwinRoute("fd00::2", "utun5"));
  EXPECT_EQ(r.vectors(), (std::vector<V>{{"route", "-n", "add", "-inet", "10.0.0.0/8", "-interface", "utun5"},
                                         {"route", "-n", "add", "-inet6", "fd00::2/128", "-interface", "utun5"}}));
  EXPECT_TRUE(log.has("wireguard: route add 10.0.0.0/8 iface=utun5"));
  EXPECT_TRUE(log.has("wireguard: route add 10.0.0.0/8 already exists (ok)"));
}

TEST(DarwinRoutes, AddErrors) {
  ScriptedRunner r;
  // Text that does not parse as a route is rejected before any command runs.
  auto bad = wireguard::addDarwinRoute("not-a-route", "utun5");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid route \"not-a-route\"");
  EXPECT_TRUE(r.vectors().empty());

  // "Network is unreachable" is not about rights, so the error is the direct run's and no sudo
  // retry follows.
  r.on("route -n add -inet 10.9.0.0/16 -interface utun5",
       FakeRunner::failure(1, "route: writing to routing socket: Network is unreachable\n"));
  auto down = wireguard::addDarwinRoute("10.9.0.0/16", "utun5");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(),
            "route add 10.9.0.0/16: exit status 1 — route: writing to routing socket: Network is unreachable");
  EXPECT_EQ(r.vectors().size(), 1u) << "no elevation for a failure that is not about rights";
}

TEST(DarwinRoutes, AddRefusedForRightsRetriesThroughSudoNeverThePrompt) {
  ScriptedRunner r;
  // The EPERM reply sends the add on to sudo -n. sudo has no scripted failure, so the retry
  // succeeds.
  r.on("route -n add -inet 0.0.0.0/1 -interface utun5", FakeRunner::failure(1, kEPERM));
  EXPECT_TRUE(wireguard::addDarwinRoute("0.0.0.0/1", "utun5"));
  EXPECT_EQ(r.vectors().back(), (V{"/usr/bin/sudo", "-n", "route", "-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun5"}));

  // clear() drops only the command log. The EPERM reply stays scripted, as the expected error text
  // shows. When sudo also fails, the error reported is the direct run's, and the add never
  // prompts.
  r.clear();
  r.on("/usr/bin/sudo -n route -n add -inet 0.0.0.0/1 -interface utun5",
       FakeRunner::failure(1, "sudo: a password is required\n"));
  auto res = wireguard::addDarwinRoute("0.0.0.0/1", "utun5");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), std::string("route add 0.0.0.0/1: exit status 1 — ") + kEPERM);
  for (const auto& line : r.lines()) EXPECT_FALSE(base::contains(line, "osascript")) << line;
}

// The stand-in answers a caller without root as macOS route does ("must be root", exit
// 77); every route operation must still get through sudo -n, and the prompt only where
// the caller allows it.
TEST(DarwinRoutesSim, WithoutRootEveryRouteOperationGoesThroughSudo) {
  macnet::SimMac mac;
  mac.addUtun("utun5");
  mac.edit([](macnet::State& s) { s.root = false; });
  // The simulated route refuses a caller without root with exit 77 and route's "must be root"
  // text; the calls below must get through sudo.
  auto direct = base::runner().run({.program = "route", .args = {"-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun5"}});
  EXPECT_EQ(direct.status.code, 77);
  EXPECT_EQ(base::trimSpace(direct.output), "route: must be root to alter routing table");

  auto onUtun = [&](const std::string& dest) {
    return std::ranges::any_of(mac.routeLines(), [&](const std::string& l) {
      return base::hasPrefix(l, dest + " ") && base::hasSuffix(l, " utun5");
    });
  };
  ASSERT_TRUE(wireguard::addDarwinRoute("10.8.0.0/24", "utun5"));
  EXPECT_TRUE(onUtun("10.8.0.0/24")) << base::join(mac.routeLines(), "\n");
  // The add names the interface but the delete does not; both log a "sudo:" run.
  ASSERT_TRUE(wireguard::deleteDarwinRoute("10.8.0.0/24", "utun5"));
  EXPECT_FALSE(onUtun("10.8.0.0/24"));
  auto lines = mac.commandLines();
  EXPECT_NE(std::ranges::find(lines, "sudo: route -n add -inet 10.8.0.0/24 -interface utun5"), lines.end())
      << base::join(lines, "\n");
  EXPECT_NE(std::ranges::find(lines, "sudo: route -n delete -inet 10.8.0.0/24"), lines.end()) << base::join(lines, "\n");

  // Without sudo, only the prompted delete gets through.
  ASSERT_TRUE(wireguard::addDarwinRoute("10.9.0.0/24", "utun5"));
  // With sudo refused, the plain delete fails with the simulated 77. Only the prompting variant
  // removes the route, and its run is logged as "prompt:".
  mac.edit([](macnet::State& s) { s.sudoAllowed = false; });
  auto refused = wireguard::deleteDarwinRoute("10.9.0.0/24", "utun5");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::contains(refused.error().message(), "exit status 77")) << refused.error().message();
  ASSERT_TRUE(wireguard::deleteDarwinRoutePrompt("10.9.0.0/24", "utun5"));
  EXPECT_EQ(mac.commandLines().back(), "prompt: route -n delete -inet 10.9.0.0/24");
  EXPECT_FALSE(onUtun("10.9.0.0/24"));
}

TEST(DarwinRoutes, DeleteOfAMissingRouteSucceedsQuietly) {
  ScriptedRunner r;
  wgtest::LogCapture log;
  // "not in table" on a delete counts as done: success, one command and one log line.
  r.on("route -n delete -inet 0/1",
       FakeRunner::failure(1, "route: writing to routing socket: not in table\ndelete net 0/1: not in table\n"));
  EXPECT_TRUE(wireguard::deleteDarwinRouteRaw("inet", "0/1", false));
  EXPECT_EQ(r.lines(), (V{"route -n delete -inet 0/1"}));
  EXPECT_EQ(log.lines(), (V{"wireguard: route delete -inet 0/1"}));
  // An empty destination returns success without running anything, even with the prompt allowed.
  EXPECT_TRUE(wireguard::deleteDarwinRouteRaw("inet", "", true));
  EXPECT_EQ(r.lines().size(), 1u) << "an empty destination runs nothing";
}

TEST(DarwinRoutes, DeleteNotPermittedGoesToSudoThenToThePromptWhenAllowed) {
  ScriptedRunner r;
  wgtest::LogCapture log;
  // The chain is: the direct run fails with EPERM, then sudo -n needs a password, then the
  // osascript prompt. The prompt wraps the same route words in "do shell script" with
  // administrator privileges. The prompt succeeds, so the delete is logged as elevated.
  r.on("route -n delete -inet 0.0.0.0/1", FakeRunner::failure(1, kEPERM));
  r.on("/usr/bin/sudo -n route -n delete -inet 0.0.0.0/1", FakeRunner::failure(1, "sudo: a password is required"));
  EXPECT_TRUE(wireguard::deleteDarwinRoutePrompt("0.0.0.0/1", "utun5"));
  EXPECT_EQ(r.vectors(),
            (std::vector<V>{{"route", "-n", "delete", "-inet", "0.0.0.0/1"},
                            {"/usr/bin/sudo", "-n", "route", "-n", "delete", "-inet", "0.0.0.0/1"},
                            {"/usr/bin/osascript", "-e",
                             "do shell script \"route -n delete -inet 0.0.0.0/1\" with administrator privileges"}}));
  EXPECT_TRUE(log.has("wireguard: route deleted -inet 0.0.0.0/1 (elevated)"));

  // Without the prompt, the refusal is the first run's error.
  r.clear();
  // Without the prompt, the chain stops after sudo: two commands. The error is the first run's
  // bare "exit status 1", and the route text goes to the log line.
  auto res = wireguard::deleteDarwinRouteRaw("inet", "0.0.0.0/1", false);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "exit status 1");
  EXPECT_EQ(r.lines().size(), 2u);
  EXPECT_TRUE(log.has(std::string("wireguard: route delete -inet 0.0.0.0/1: exit status 1 — ") + kEPERM));
}

TEST(DarwinRoutes, ElevatedErrorsAndMissingRoutes) {
  ScriptedRunner r;
  V args{"-n", "delete", "-inet", "0/1"};
  r.on("/usr/bin/sudo -n route -n delete -inet 0/1", FakeRunner::failure(1, "sudo: a password is required\n"));
  // runDarwinRouteElevated prefixes its errors by stage: "sudo -n route" without the prompt,
  // "osascript route" when the prompt is tried and cancelled. The output's trailing newline is
  // trimmed.
  auto noPrompt = wireguard::runDarwinRouteElevated(args, false);
  ASSERT_FALSE(noPrompt);
  EXPECT_EQ(noPrompt.error().message(), "sudo -n route: exit status 1 — sudo: a password is required");

  r.on("/usr/bin/osascript -e do shell script \"route -n delete -inet 0/1\" with administrator privileges",
       FakeRunner::failure(1, "0:60: execution error: User canceled. (-128)\n"));
  auto cancelled = wireguard::runDarwinRouteElevated(args, true);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "osascript route: exit status 1 — 0:60: execution error: User canceled. (-128)");

  // When sudo reports the route missing, the error is that text alone. deleteDarwinRouteRaw then
  // treats it as success even though the direct run was refused.
  r.on("/usr/bin/sudo -n route -n delete -inet 0/1", FakeRunner::failure(1, "delete net 0/1: not in table"));
  auto missing = wireguard::runDarwinRouteElevated(args, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "delete net 0/1: not in table");
  // ... which the delete takes as done.
  r.on("route -n delete -inet 0/1", FakeRunner::failure(1, kEPERM));
  EXPECT_TRUE(wireguard::deleteDarwinRouteRaw("inet", "0/1", false));
}

TEST(DarwinRoutes, DeleteFallsBackToTheInterfaceBoundForm) {
  ScriptedRunner r;
  // "Invalid argument" for the plain delete brings a second try that names the interface. If that
  // also fails, its own error is returned. With no interface there is no second try, and the first
  // error stands.
  r.on("route -n delete -inet 10.8.0.0/24", FakeRunner::failure(1, "route: writing to routing socket: Invalid argument"));
  EXPECT_TRUE(wireguard::deleteDarwinRoute("10.8.0.0/24", "utun5"));
  EXPECT_EQ(r.lines(), (V{"route -n delete -inet 10.8.0.0/24", "route -n delete -inet 10.8.0.0/24 -interface utun5"}));

  r.clear();
  r.on("route -n delete -inet 10.8.0.0/24 -interface utun5", FakeRunner::failure(2, "boom"));
  auto res = wireguard::deleteDarwinRoute("10.8.0.0/24", "utun5");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "exit status 2") << "the fallback run's error";
  auto noIface = wireguard::deleteDarwinRoute("10.8.0.0/24", "");
  ASSERT_FALSE(noIface);
  EXPECT_EQ(noIface.error().message(), "exit status 1");
}

TEST(DarwinRoutes, ShellJoinQuotesOnlyWhatNeedsIt) {
  // Words made only of plain characters, such as the %, : and / in fe80::%utun5/64, stay bare. Any
  // other word is single-quoted. An inner ' becomes '\'', tabs and newlines stay literal inside
  // the quotes, and the empty word becomes ''.
  EXPECT_EQ(wireguard::shellJoin({"-n", "delete", "-inet", "10.0.0.0/8 x"}), "-n delete -inet '10.0.0.0/8 x'");
  EXPECT_EQ(wireguard::shellJoin({"a'b", "$x", "t\tab", "back\\", "q\"", "`c`"}),
            "'a'\\''b' '$x' 't\tab' 'back\\' 'q\"' '`c`'");
  // Beyond blanks and quotes: separators, redirections, globs, line breaks, empty words.
  EXPECT_EQ(wireguard::shellJoin({"fe80::%utun5/64", "0/1", "a;id", "x|y", "a&b", "<in", "*", "l1\nl2", ""}),
            "fe80::%utun5/64 0/1 'a;id' 'x|y' 'a&b' '<in' '*' 'l1\nl2' ''");
}

TEST(DarwinRoutes, ClearSplitDefaultsDeletesSixFormsLastTwoAsInet6) {
  ScriptedRunner r;
  // A delete failing for another reason does not stop the clear: all six forms still run in order.
  r.on("route -n delete -inet 0/1", FakeRunner::failure(1, "something else"));
  wireguard::clearDarwinSplitDefaultRoutes(false);
  EXPECT_EQ(r.lines(), (V{"route -n delete -inet 0.0.0.0/1", "route -n delete -inet 0/1",
                          "route -n delete -inet 128.0.0.0/1", "route -n delete -inet 128.0/1",
                          "route -n delete -inet6 ::/1", "route -n delete -inet6 8000::/1"}));
}

TEST(DarwinRoutes, NetstatParsing) {
  ScriptedRunner r;
  // A row counts only when its interface column names the interface; the destination comes from
  // the first column. "128.0/1 utun5 USc" has utun5 only in the second column and is left out.
  // Trailing Expire values such as 1187 or ! do not hide en0 and utun5. Header lines yield
  // nothing.
  r.on("netstat -nr -f inet", FakeRunner::success(
                                  "Routing tables\n\nInternet:\n"
                                  "Destination        Gateway            Flags        Netif Expire\n"
                                  "default            192.168.1.1        UGScg          en0       \n"
                                  "0/1                10.8.0.1           UGScg        utun5\n"
                                  "10.8.0.1           10.8.0.2           UH           utun5    1187\n"
                                  "192.168.1          link#4             UCS            en0      !\n"
                                  "128.0/1 utun5 USc\n"
                                  "10.9/16            utun15             USc          utun15\n"));
  EXPECT_EQ(wireguard::listDarwinIfaceDestinations("inet", "utun5"), (V{"0/1", "10.8.0.1"}));
  EXPECT_EQ(wireguard::listDarwinIfaceDestinations("inet", "en0"), (V{"default", "192.168.1"}));
  // A failed netstat yields an empty list rather than an error.
  r.on("netstat -nr -f inet6", FakeRunner::failure(1, ""));
  EXPECT_TRUE(wireguard::listDarwinIfaceDestinations("inet6", "utun5").empty());
}

TEST(DarwinRoutes, SweepDeletesEveryRouteOnTheInterface) {
  ScriptedRunner r;
  wgtest::LogCapture log;
  // The sweep lists each family and deletes each destination with -interface utun5. The IPv6 one
  // walks the full chain: direct, then sudo -n, then the prompt. All three count as deleted.
  r.on("netstat -nr -f inet", FakeRunner::success("Internet:\n0/1  utun5  USc  utun5\n128.0/1  utun5  USc  utun5\n"));
  r.on("netstat -nr -f inet6", FakeRunner::success("Internet6:\nfd00::/64  fd00::2  UCS  utun5\n"));
  r.on("route -n delete -inet6 fd00::/64 -interface utun5", FakeRunner::failure(1, kEPERM));
  r.on("/usr/bin/sudo -n route -n delete -inet6 fd00::/64 -interface utun5",
       FakeRunner::failure(1, "sudo: a password is required"));
  auto deleted = wireguard::clearDarwinIfaceRoutesElevated("utun5");
  // Each deletion names the interface, so another interface's route of the same
  // destination (the physical IPv6 default beside a utun's own) is never the one to go.
  EXPECT_EQ(r.lines(), (V{"netstat -nr -f inet", "route -n delete -inet 0/1 -interface utun5",
                          "route -n delete -inet 128.0/1 -interface utun5", "netstat -nr -f inet6",
                          "route -n delete -inet6 fd00::/64 -interface utun5",
                          "/usr/bin/sudo -n route -n delete -inet6 fd00::/64 -interface utun5",
                          "/usr/bin/osascript -e do shell script \"route -n delete -inet6 fd00::/64 -interface utun5\" "
                          "with administrator privileges"}));
  EXPECT_EQ(deleted.size(), 3u) << "the prompted one counts as deleted";
  EXPECT_TRUE(log.has("wireguard: elevated sweep delete -inet 0/1 (netif=utun5)"));
  r.clear();
  // An empty interface name makes the sweep run nothing, not even netstat.
  wireguard::clearDarwinIfaceRoutes("");
  EXPECT_TRUE(r.lines().empty());
}

TEST(DarwinRoutes, TextTests) {
  for (const char* yes : {"utun5", "en0", "lo0", "bridge100", "awdl0", "llw0", "ap1", "gif0", "stf0", "ipsec0", "ppp0",
                          "vlan2"}) {
    EXPECT_TRUE(wireguard::isDarwinNetifToken(yes)) << yes;
  }
  // "fw0" is refused, so having letters followed by a number is not enough to count as an
  // interface name. Flags, addresses, link# gateways and Expire values are refused too.
  for (const char* no : {"", "!", "1193", "UGScg", "link#4", "10.8.0.1", "fw0"}) {
    EXPECT_FALSE(wireguard::isDarwinNetifToken(no)) << no;
  }
  // Matching ignores case ("eacces", "EPERM") and also covers route's "must be root" text. An
  // empty optional error is not a privilege error.
  for (const char* yes : {"Permission denied", "route: writing to routing socket: Operation not permitted", "EPERM",
                          "eacces", "not permitted here", "route: must be root to alter routing table"}) {
    EXPECT_TRUE(wireguard::looksLikePrivilegeMsg(yes)) << yes;
  }
  EXPECT_FALSE(wireguard::looksLikePrivilegeMsg("File exists"));
  EXPECT_FALSE(wireguard::looksLikePrivilegeError(std::optional<base::Error>{}));
  EXPECT_TRUE(wireguard::looksLikePrivilegeError(base::Error("open: permission denied")));
  // A missing route is recognised in any case, and also from "No such process". "File exists" is
  // not taken as missing.
  EXPECT_TRUE(wireguard::isDarwinRouteMissing("delete net 0/1: Not In Table"));
  EXPECT_TRUE(wireguard::isDarwinRouteMissing("route: writing to routing socket: No such process"));
  EXPECT_FALSE(wireguard::isDarwinRouteMissing("File exists"));
}

}  // namespace
