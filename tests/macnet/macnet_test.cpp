// The macOS tools stand-in: the output formats the product parses, the routing
// semantics it relies on, and the elevation paths with their faults.
#include <gtest/gtest.h>

#include <csignal>

#include "base/clock.h"
#include "base/json.h"
#include "base/runner.h"
#include "base/strings.h"
#include "base/tool_deadline.h"
#include "macnet/fixture.h"

using V = std::vector<std::string>;

namespace {

// Runs the program through the current runner. With a SimMac alive, names like route resolve to
// the simulated tools; under a ScopedRunner, calls go to that runner instead.
base::CommandResult tool(const std::string& name, V args) {
  return base::runner().run({.program = name, .args = std::move(args)});
}

TEST(MacnetState, BackendRoundTripsThroughTheStateFile) {
  // Each back end is checked through its word both ways and through a toJson/stateFromJson round
  // trip.
  for (auto [backend, word] : {std::pair{macnet::Backend::Sim, "sim"}, std::pair{macnet::Backend::Netns, "netns"}}) {
    EXPECT_EQ(macnet::toString(backend), word);
    EXPECT_EQ(macnet::backendFromString(word), backend) << word;
    macnet::State s;
    s.backend = backend;
    base::Json j = macnet::toJson(s);
    EXPECT_EQ(j["backend"], word);
    auto back = macnet::stateFromJson(j);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->backend, backend);
  }
  // Parsing is exact: an empty word, a different case or an unknown name each give nullopt.
  for (const char* word : {"", "Netns", "namespace"}) {
    EXPECT_EQ(macnet::backendFromString(word), std::nullopt) << word;
  }
  // A state file with an unknown or missing back end drives the simulated network.
  for (const char* text : {R"({"backend":"namespace","netns":"x"})", R"({"netns":"x"})"}) {
    auto s = macnet::stateFromJson(base::Json::parse(text));
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(s->backend, macnet::Backend::Sim) << text;
  }
}

// A fault may apply to one elevation only; the state file keeps it as its word, and a
// fault without one (or with a word we do not know) applies to every caller.
TEST(MacnetState, FaultElevationRoundTripsThroughTheStateFile) {
  using macnet::Elevation;
  // Each elevation is written as its word under faults[0].as and must read back unchanged.
  for (auto [elevation, word] : {std::pair{Elevation::User, "user"}, std::pair{Elevation::Sudo, "sudo"},
                                 std::pair{Elevation::Prompt, "prompt"}}) {
    EXPECT_EQ(macnet::toString(elevation), word);
    EXPECT_EQ(macnet::elevationFromString(word), elevation) << word;
    macnet::State s;
    s.faults.push_back({.tool = "route", .as = elevation});
    base::Json j = macnet::toJson(s);
    EXPECT_EQ(j["faults"][0]["as"], word);
    auto back = macnet::stateFromJson(j);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->faults.size(), 1u);
    EXPECT_EQ(back->faults[0].as, elevation) << word;
  }
  for (const char* word : {"", "root", "Sudo"}) {
    EXPECT_EQ(macnet::elevationFromString(word), std::nullopt) << word;
    // The word is spliced into the JSON text. An unknown or empty word does not reject the state
    // file: the fault still loads, with no elevation.
    auto s = macnet::stateFromJson(base::Json::parse(std::string(R"({"faults":[{"tool":"route","as":")") + word + R"("}]})"));
    ASSERT_TRUE(s) << word;
    EXPECT_EQ(s->faults.at(0).as, std::nullopt) << word;
  }
}

TEST(MacnetFormats, NetstatPrintsDestinationsTheBsdWay) {
  struct Case {
    const char* dest;
    const char* shown;
  };
  for (const auto& c : std::vector<Case>{{"0.0.0.0/0", "default"},
                                         {"0.0.0.0/1", "0/1"},
                                         {"128.0.0.0/1", "128.0/1"},
                                         {"192.168.1.0/24", "192.168.1"},
                                         {"10.8.0.0/24", "10.8/24"},
                                         {"10.211.55.0/24", "10.211.55/24"},
                                         {"127.0.0.0/8", "127"},
                                         {"169.254.0.0/16", "169.254"},
                                         {"10.8.0.2/32", "10.8.0.2"},
                                         {"fd00::/64", "fd00::/64"},
                                         {"::1/128", "::1"}}) {
    // The family follows from whether the destination has a colon, which only the IPv6 cases do.
    macnet::Route r{.family = base::contains(c.dest, ":") ? "inet6" : "inet", .dest = c.dest};
    EXPECT_EQ(macnet::netstatDest(r), c.shown) << c.dest;
  }
}

TEST(MacnetTools, RouteAddGetDeleteLikeAMac) {
  macnet::SimMac mac;
  // utun5 gets an address before any route names it. Per the ifconfig -l -u check below, it is
  // still not up.
  mac.addUtun("utun5");
  ASSERT_TRUE(tool("ifconfig", {"utun5", "inet", "10.8.0.2/24", "10.8.0.2", "alias"}).ok());
  // Adding the same route a second time fails with exit code 1 and the two-line "File exists"
  // message.
  auto add = tool("route", {"-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun5"});
  EXPECT_EQ(add.output, "add net 0.0.0.0/1: gateway utun5\n");
  auto again = tool("route", {"-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun5"});
  EXPECT_EQ(again.status.code, 1);
  EXPECT_EQ(again.output, "route: writing to routing socket: File exists\nadd net 0.0.0.0/1: gateway utun5: File exists\n");

  // "default" names the default entry itself: the split half over it does not hide it.
  auto get = tool("route", {"-n", "get", "default"});
  EXPECT_TRUE(base::contains(get.output, "    gateway: 192.168.1.1\n  interface: en0\n")) << get.output;
  auto half = tool("route", {"-n", "get", "10.1.2.3"});
  EXPECT_TRUE(base::contains(half.output, "  interface: utun5\n")) << half.output;
  EXPECT_FALSE(base::contains(half.output, "gateway:")) << "an interface route has no gateway line";
  auto netstat = tool("netstat", {"-nr", "-f", "inet"});
  // Matches the whole row, column spacing and flags included, with the destination in its short
  // form.
  EXPECT_TRUE(base::contains(netstat.output, "\n0/1                utun5              USc          utun5")) << netstat.output;

  // netstat's short form is what the sweeps feed back to route.
  EXPECT_EQ(tool("route", {"-n", "delete", "-inet", "0/1"}).output, "delete net 0/1\n");
  // The first delete of 0/1 succeeds; the second finds nothing and fails with "not in table". The
  // default route is left untouched afterwards.
  auto missing = tool("route", {"-n", "delete", "-inet", "0/1"});
  EXPECT_EQ(missing.output, "route: writing to routing socket: not in table\ndelete net 0/1: not in table\n");
  get = tool("route", {"-n", "get", "default"});
  EXPECT_TRUE(base::contains(get.output, "    gateway: 192.168.1.1\n  interface: en0\n")) << get.output;

  // A gateway on no attached subnet is refused as unreachable.
  auto offLink = tool("route", {"-n", "add", "default", "203.0.113.1"});
  EXPECT_TRUE(base::contains(offLink.output, "Network is unreachable")) << offLink.output;
  EXPECT_EQ(tool("ifconfig", {"-l", "-u"}).output, "lo0 en0 en1\n") << "bridge0 and the new utun5 are down";
  EXPECT_EQ(tool("ipconfig", {"getoption", "en1", "router"}).output, "192.168.50.1\n");
  EXPECT_EQ(tool("sw_vers", {"-productVersion"}).output, "14.5\n");
  EXPECT_EQ(tool("networksetup", {"-getsearchdomains", "USB 10/100/1000 LAN"}).output,
            "There aren't any Search Domains set on USB 10/100/1000 LAN.\n");
}

// Once root is off, route exits 77 and ifconfig is denied. The same route command through sudo -n
// still succeeds, because sudo was allowed before this edit.
TEST(MacnetTools, WithoutRootOnlySudoOrThePromptChangeRoutes) {
  macnet::SimMac mac;
  mac.edit([](macnet::State& s) { s.root = false; });
  auto refused = tool("route", {"-n", "delete", "default"});
  EXPECT_EQ(refused.output, "route: must be root to alter routing table\n");
  EXPECT_EQ(refused.status.code, 77);
  EXPECT_EQ(tool("ifconfig", {"en1", "mtu", "1400"}).output, "ifconfig: ioctl (SIOCSIFMTU): Operation not permitted\n");
  EXPECT_TRUE(tool("/usr/bin/sudo", {"-n", "route", "-n", "delete", "default"}).ok());

  mac.edit([](macnet::State& s) {
    s.sudoAllowed = false;
    s.promptApproved = false;
  });
  auto noSudo = tool("/usr/bin/sudo", {"-n", "route", "-n", "add", "default", "192.168.1.1"});
  EXPECT_EQ(noSudo.output, "sudo: a password is required\n");
  // The route command is single-quoted inside the AppleScript string. With promptApproved false,
  // osascript reports the user-cancelled error -128.
  std::string script = R"(do shell script "route -n add default '192.168.1.1'" with administrator privileges)";
  auto cancelled = tool("/usr/bin/osascript", {"-e", script});
  EXPECT_TRUE(base::contains(cancelled.output, "execution error: User canceled. (-128)")) << cancelled.output;
  mac.edit([](macnet::State& s) { s.promptApproved = true; });
  EXPECT_TRUE(tool("/usr/bin/osascript", {"-e", script}).ok());
  // The log records the prompt run with its quotes removed, which shows the shell words were
  // parsed rather than passed as raw text.
  EXPECT_EQ(mac.commandLines().back(), "prompt: route -n add default 192.168.1.1");
}

TEST(MacnetTools, ThePromptRunsOnlyProperlyQuotedCommands) {
  macnet::SimMac mac;
  auto run = [](const std::string& inner) {
    return tool("/usr/bin/osascript", {"-e", "do shell script \"" + inner + "\" with administrator privileges"});
  };
  auto quoted = run(R"(networksetup -setdnsservers 'Wi-Fi' '1.1.1.1')");
  EXPECT_TRUE(quoted.ok()) << quoted.output;
  EXPECT_EQ(mac.state().service("Wi-Fi")->dns, V{"1.1.1.1"});
  // The three commands are, in order: a ';' separator, a $( ) substitution, and a \" that leaves
  // an unbalanced quote once AppleScript unescapes it. Each must fail.
  for (const char* bad : {R"(networksetup -setdhcp Wi-Fi; id)", R"(networksetup -setdhcp $(id))",
                          R"(networksetup -setdhcp \"Wi-Fi)"}) {
    auto r = run(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
  auto entries = mac.state().log;
  // One sh log entry per bad command shows each was handed to the shell rather than run as
  // networksetup.
  EXPECT_EQ(std::ranges::count_if(entries, [](const macnet::LogEntry& e) { return e.tool == "sh"; }), 3)
      << "a separator, a substitution and an unbalanced quote all reach the shell unquoted";
  // The relaunch form: quoted words, output discarded, in the background.
  auto relaunch = run(R"('/bin/true' 'a b' >/dev/null 2>&1 &)");
  EXPECT_TRUE(relaunch.ok()) << relaunch.output;
}

TEST(MacnetTools, FaultsAndAbsentTools) {
  macnet::SimMac mac;
  mac.edit([](macnet::State& s) {
    // The fault matches on argument text and fires once (count = 1). Its output is printed with a
    // trailing newline, and it exits 9.
    s.faults.push_back({.tool = "networksetup", .match = "-setdnsservers Wi-Fi", .output = "boom", .code = 9, .count = 1});
  });
  auto first = tool("networksetup", {"-setdnsservers", "Wi-Fi", "1.1.1.1"});
  EXPECT_EQ(first.status.code, 9);
  EXPECT_EQ(first.output, "boom\n");
  EXPECT_TRUE(tool("networksetup", {"-setdnsservers", "Wi-Fi", "1.1.1.1"}).ok()) << "the fault ran out";
  // After removeTool the name no longer resolves, so the runner reports an exec error rather than
  // a nonzero exit.
  mac.removeTool("ipconfig");
  auto absent = tool("ipconfig", {"getoption", "en0", "router"});
  ASSERT_TRUE(absent.error);
  EXPECT_EQ(absent.error->message(), "exec: \"ipconfig\": executable file not found in $PATH");
}

// Under the ScopedRunner, tools go through InProcessRunner, and its answers must match the
// external tools. A missing route becomes the error "exit status 1", and a program it does not
// simulate, like echo, still gives its real output.
TEST(MacnetTools, InProcessRunnerAnswersTheSame) {
  macnet::SimMac mac;
  macnet::InProcessRunner inProcess;
  base::ScopedRunner scope(inProcess);
  auto get = tool("route", {"-n", "get", "default"});
  EXPECT_TRUE(base::contains(get.output, "    gateway: 192.168.1.1\n")) << get.output;
  auto missing = tool("route", {"-n", "delete", "-inet", "10.99/16"});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message(), "exit status 1");
  EXPECT_EQ(tool("echo", {"real"}).output, "real\n");
}

// A hang fault: the real stand-in prints nothing and never exits, without keeping the
// state file locked, until the runner kills it at the command's deadline. Through sudo and
// the prompt too, since the product's elevated retries run the same tool. The deadline
// here is the test's own (the product's is base::kToolDeadline).
TEST(MacnetTools, HangFaultStaysUntilKilledAndLeavesTheOtherToolsFree) {
  macnet::SimMac mac;
  mac.edit([](macnet::State& s) {
    // The route fault hangs twice: once for the direct call and once through sudo, since both
    // match "get default". The networksetup fault applies only when the command comes through the
    // prompt.
    s.faults.push_back({.tool = "route", .match = "get default", .count = 2, .hang = true});
    s.faults.push_back({.tool = "networksetup", .match = "-listallnetworkservices", .count = 1, .as = macnet::Elevation::Prompt,
                        .hang = true});
  });
  // Hung runs get 300 ms so the test stays quick. Follow-up runs get 20 s, ample for a tool that
  // is not blocked.
  auto runWithin = [](std::string program, V args, std::chrono::milliseconds deadline) {
    return base::runner().run({.program = std::move(program), .args = std::move(args), .timeout = deadline});
  };
  for (V argv : {V{"route", "-n", "get", "default"}, V{"/usr/bin/sudo", "-n", "route", "-n", "get", "default"}}) {
    auto hung = runWithin(argv[0], V(argv.begin() + 1, argv.end()), std::chrono::milliseconds(300));
    ASSERT_TRUE(hung.error) << base::join(argv, " ");
    // The error joins the deadline to the kill reason. The status carries SIGKILL and the output
    // is empty, since the hung tool printed nothing.
    EXPECT_EQ(hung.error->message(), "no answer within 300ms: signal: killed");
    EXPECT_EQ(hung.status.signal, SIGKILL);
    EXPECT_EQ(hung.output, "");
    // The hung run released the lock: the next tool answers at once.
    EXPECT_TRUE(runWithin("netstat", {"-nr", "-f", "inet"}, std::chrono::seconds(20)).ok());
  }
  auto prompt = runWithin("/usr/bin/osascript",
                          {"-e", "do shell script \"networksetup -listallnetworkservices\" with administrator privileges"},
                          std::chrono::milliseconds(300));
  ASSERT_TRUE(prompt.error);
  EXPECT_EQ(prompt.error->message(), "no answer within 300ms: signal: killed");
  // The two hangs have used up the route fault's count, so the same command now answers normally.
  auto after = runWithin("route", {"-n", "get", "default"}, std::chrono::seconds(20));
  EXPECT_TRUE(base::contains(after.output, "gateway: 192.168.1.1")) << "the fault ran out: " << after.output;
}

// In process, a hang costs the command's deadline on the clock seam and ends as a killed
// child; a command without a deadline is counted, for it would hang the real program.
TEST(MacnetTools, InProcessHangWaitsOutTheDeadlineOnTheClock) {
  // On the FakeClock the 30 s deadline passes without real waiting. elapsed() equal to
  // kToolDeadline shows the hang lasted exactly the deadline.
  macnet::SimMac mac;
  macnet::InProcessRunner inProcess;
  base::ScopedRunner scope(inProcess);
  base::FakeClock clock;
  base::ScopedClock useClock(clock);
  mac.edit([](macnet::State& s) { s.faults.push_back({.tool = "ifconfig", .count = 2, .hang = true}); });
  auto hung = base::runner().run({.program = "ifconfig", .args = {"-l"}, .timeout = base::kToolDeadline});
  ASSERT_TRUE(hung.error);
  EXPECT_EQ(hung.error->message(), "no answer within 30s: signal: killed");
  EXPECT_EQ(clock.elapsed(), base::kToolDeadline);
  EXPECT_EQ(inProcess.unboundedHangs.load(), 0);
  // tool() sets no timeout, so this run fails at once and increments unboundedHangs instead of
  // blocking. That spends the fault's second use.
  EXPECT_FALSE(tool("ifconfig", {"-l"}).ok());
  EXPECT_EQ(inProcess.unboundedHangs.load(), 1);
  EXPECT_TRUE(tool("ifconfig", {"-l"}).ok()) << "the fault ran out";
}

// Every run reads the whole state file: over a long lab session the log keeps only the
// most recent runs.
TEST(MacnetTools, TheLogKeepsTheMostRecentRuns) {
  macnet::SimMac mac;
  macnet::InProcessRunner inProcess;
  base::ScopedRunner scope(inProcess);
  mac.edit([](macnet::State& s) {
    // The log is pre-filled with kLogLimit + 50 entries numbered from 0. One more run makes
    // kLogLimit + 51, and trimming to kLogLimit drops the oldest 51. So the first kept entry is
    // "51" and the last is the sw_vers run.
    for (std::size_t i = 0; i < macnet::kLogLimit + 50; ++i) s.log.push_back({"netstat", {std::to_string(i)}, "user"});
  });
  ASSERT_TRUE(tool("sw_vers", {"-productVersion"}).ok());
  auto log = mac.state().log;
  ASSERT_EQ(log.size(), macnet::kLogLimit);
  EXPECT_EQ(log.front().args, V{"51"});
  EXPECT_EQ(log.back().tool, "sw_vers");
}

}  // namespace
