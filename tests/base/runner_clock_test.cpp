/*
 * Tests process running, the fake runner and clock, and log lines. systemRunner runs a program
 * from an argument vector and merges stdout and stderr into one output. It reports a non-zero exit
 * or a signal both in status and as an error message. start returns a live process whose output
 * descriptor can be read and whose process group can be signalled. ScopedRunner and ScopedClock
 * swap in fakes that record calls or move time without waiting.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/runner.h"
#include "support/fake_runner.h"

using namespace std::chrono_literals;

namespace {

TEST(Runner, CombinesOutputAndReportsExitLikeGo) {
  // Both streams land in one output, in the order the shell wrote them.
  auto ok = base::systemRunner().run({.program = "sh", .args = {"-c", "echo out; echo err >&2"}});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.output, "out\nerr\n");
  auto bad = base::systemRunner().run({.program = "sh", .args = {"-c", "echo nope; exit 3"}});
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->message(), "exit status 3");
  EXPECT_EQ(bad.output, "nope\n");
  EXPECT_EQ(bad.status.code, 3);
}

TEST(Runner, ArgumentsAreNeverParsedByAShell) {
  // Each argument reaches printf as one word, so the space, $(id) and quotes come through
  // literally.
  auto r = base::systemRunner().run({.program = "printf", .args = {"%s|", "a b", "$(id)", "'q'"}});
  EXPECT_EQ(r.output, "a b|$(id)|'q'|");
}

TEST(Runner, DirEnvInputAndMissingProgram) {
  base::TempDir dir;
  auto pwd = base::systemRunner().run({.program = "pwd", .dir = dir.path()});
  EXPECT_EQ(pwd.output, dir.path() + "\n");
  auto env = base::systemRunner().run(
      {.program = "/usr/bin/env", .env = std::vector<std::string>{"ONLY=1"}});
  EXPECT_EQ(env.output, "ONLY=1\n");
  auto cat = base::systemRunner().run({.program = "cat", .input = "fed"});
  EXPECT_EQ(cat.output, "fed");
  // A program not found on PATH is reported by the runner itself, not as an exit status.
  auto missing = base::systemRunner().run({.program = "kelvo-no-such-tool"});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message(), "exec: \"kelvo-no-such-tool\": executable file not found in $PATH");
}

// A hung program is killed with its process group at the deadline, also one that closed
// its output first, and the error says so.
TEST(Runner, TimeoutKillsTheProcessGroup) {
  // The first script leaves a background sleep in the group. The second closes its output at once,
  // so end of output comes long before the process ends. Both must still end by SIGKILL at 200ms.
  for (const char* script : {"sleep 30 & sleep 30", "exec >/dev/null 2>&1; sleep 30"}) {
    auto r = base::systemRunner().run({.program = "sh", .args = {"-c", script}, .timeout = 200ms});
    ASSERT_TRUE(r.error) << script;
    EXPECT_EQ(r.error->message(), "no answer within 200ms: signal: killed") << script;
    EXPECT_EQ(r.status.signal, SIGKILL) << script;
  }
  // In time, the deadline changes nothing.
  auto quick = base::systemRunner().run({.program = "sh", .args = {"-c", "echo done; exit 3"}, .timeout = 20s});
  EXPECT_EQ(quick.output, "done\n");
  ASSERT_TRUE(quick.error);
  EXPECT_EQ(quick.error->message(), "exit status 3");
}

TEST(Runner, MacOSToolsResolveOnlyToStandIns) {
  base::TempDir dir;
  ::unsetenv("KELVO_MACOS_TOOLS");
  // Debian's "open" is openvt, a different program: it must never run for the macOS one.
  for (const char* tool : {"route", "/sbin/route", "ifconfig", "netstat", "/usr/bin/sudo", "/usr/bin/osascript", "open"}) {
    // With the variable unset, none of these names resolves, bare or absolute.
    EXPECT_FALSE(base::lookPath(tool)) << tool << " must never reach the host's own tool";
  }
  std::string standIn = dir.file("route");
  // The script echoes its arguments, so the output shows which program ran.
  ASSERT_TRUE(base::writeFileAtomic(standIn, "#!/bin/sh\necho stand-in \"$@\"\n", base::kExecutable));
  ::setenv("KELVO_MACOS_TOOLS", dir.path().c_str(), 1);
  // With the variable naming dir, route resolves to the script there.
  auto r = base::systemRunner().run({.program = "route", .args = {"-n", "get", "default"}});
  ::unsetenv("KELVO_MACOS_TOOLS");
  EXPECT_EQ(r.output, "stand-in -n get default\n");
}

TEST(Runner, StartedProcessCanBeSignalledAsAGroup) {
  auto p = base::systemRunner().start({.program = "sh", .args = {"-c", "echo ready; sleep 30"}}, {});
  ASSERT_TRUE(p);
  char buf[16];
  // Reading "ready" first makes sure the shell runs before the signal is sent.
  ASSERT_GT(::read((*p)->outputFd(), buf, sizeof buf), 0);
  EXPECT_TRUE((*p)->signalGroup(SIGTERM));
  // wait reports SIGTERM as the signal that ended the shell.
  EXPECT_EQ((*p)->wait().signal, SIGTERM);
}

TEST(Runner, StartedProcessReadsItsInput) {
  // The input is fed to the process's stdin, so read gets pw.
  auto p = base::systemRunner().start({.program = "sh", .args = {"-c", "read line; echo got:$line"}, .input = "pw\n"}, {});
  ASSERT_TRUE(p);
  std::string out;
  char buf[64];
  // Reads until end of output, which comes once the shell exits.
  for (ssize_t n; (n = ::read((*p)->outputFd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(out, "got:pw\n");
  EXPECT_TRUE((*p)->wait().ok());
}

TEST(Runner, FakeRecordsVectors) {
  base::FakeRunner fake;
  // Picks a canned answer by program: failure gives exit status 1 with its text, success gives an
  // output of ok.
  fake.handler = [](const base::Command& c) {
    return c.program == "route" ? base::FakeRunner::failure(1, "not in table") : base::FakeRunner::success("ok");
  };
  base::ScopedRunner scope(fake);
  auto r = base::runner().run({.program = "route", .args = {"-n", "delete", "10.0.0.1"}});
  EXPECT_EQ(r.error->message(), "exit status 1");
  // Each call is recorded as the program followed by its arguments.
  EXPECT_EQ(fake.vectors(), (std::vector<std::vector<std::string>>{{"route", "-n", "delete", "10.0.0.1"}}));
}

TEST(Clock, FakeClockRunsLongPollsInstantly) {
  // A default FakeClock advances itself when code sleeps, so long polls return at once.
  base::FakeClock fake;
  base::ScopedClock scope(fake);
  int calls = 0;
  auto started = std::chrono::steady_clock::now();
  bool ok = base::pollUntil([&] { return ++calls == 100; }, 60s, 500ms);
  EXPECT_TRUE(ok);
  // The condition first holds on the 100th call, after 99 sleeps of 500ms each.
  EXPECT_EQ(fake.elapsed(), 99 * 500ms);
  // A condition that never holds gives false once 12s of fake time have passed.
  EXPECT_FALSE(base::pollUntil([] { return false; }, 12s, 100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Clock, ManualFakeClockWakesSleepersOnAdvanceAndStop) {
  // With false the clock is manual: a sleeper waits until advance moves time past its deadline.
  base::FakeClock fake(false);
  std::jthread sleeper([&](std::stop_token st) { EXPECT_TRUE(fake.sleepFor(10s, st)); });
  while (fake.sleepers() == 0) std::this_thread::yield();
  fake.advance(9s);
  // 9s is short of the 10s deadline, so the sleeper still waits.
  EXPECT_EQ(fake.sleepers(), 1);
  fake.advance(1s);
  sleeper.join();
  // A stop request wakes this sleeper, and sleepFor returns false.
  std::jthread stopped([&](std::stop_token st) { EXPECT_FALSE(fake.sleepFor(10s, st)); });
  while (fake.sleepers() == 0) std::this_thread::yield();
  stopped.request_stop();
}

TEST(Log, LinesCarryDateTimePrefix) {
  std::string got;
  {
    base::ScopedLogSink sink([&](std::string_view l) { got += l; });
    base::logf("wireguard: %s up", "utun3");
  }
  // The prefix is 19 characters of date and time, followed by a space; only its length and the
  // first slash are checked, since the time is real.
  ASSERT_EQ(got.size(), std::string("2026/12/14 04:25:33 wireguard: utun3 up\n").size());
  EXPECT_EQ(got.substr(4, 1), "/");
  EXPECT_EQ(got.substr(19), " wireguard: utun3 up\n");
}

}  // namespace
