/*
 * Tests the start-up elevation logic: when to skip it, and otherwise how to relaunch through sudo
 * -n or through an osascript administrator prompt. The fixture clears the elevation switches and
 * captures log lines. It installs a FakeRunner whose run handler answers only the sudo -n true
 * probe, and whose start handler records each started command and returns a FakeProcess.
 * EnsureElevatedAtStart returns false once a relaunch has started, so the caller exits. It returns
 * true when the process carries on: as root, when skipped, or after every route failed. A separate
 * test runs the prompt's nested quoting through a real sh to check that each argument comes back
 * whole.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "base/clock.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/runner.h"
#include "osutil/elevation.h"
#include "osutil/elevation_internal.h"
#include "support/fake_runner.h"
#include "support/log_capture.h"

namespace {

// There is no real child. The pid is fixed, there is no output descriptor and signalling fails.
// wait returns the given status at once and bumps a counter shared with the fixture, which shows
// when the background reaper ran.
class FakeProcess final : public base::Process {
 public:
  FakeProcess(base::ExitStatus status, std::shared_ptr<std::atomic<int>> waits)
      : status_(status), waits_(std::move(waits)) {}
  pid_t pid() const override { return 4242; }
  int outputFd() const override { return -1; }
  base::ExitStatus wait() override {
    ++*waits_;
    return status_;
  }
  bool signalGroup(int) override { return false; }

 private:
  base::ExitStatus status_;
  std::shared_ptr<std::atomic<int>> waits_;
};

// Every test starts with no elevation switch in the environment (CI sets "CI"), a
// scripted runner and a captured log.
class Elevation : public ::testing::Test {
 protected:
  Elevation() {
    // unset returns the ScopedEnv, so the calls chain.
    env.unset("KELVOTURN_FORCE_ELEVATION").unset("KELVOTURN_SKIP_ELEVATION").unset("CI");
    env.unset(osutil::kShellToolingSkipVariable);
  }
  std::vector<std::string> logLines() { return logs.lines(); }
  // sudo -n true answers `sudoAllowed`; started programs exit with the given codes.
  void script(bool sudoAllowed, int osascriptExit, bool sudoStartFails = false) {
    // Only the sudo -n true probe is expected through run(). Any other command gets exit 127
    // "unexpected", which makes an unplanned call visible.
    fake.handler = [sudoAllowed](const base::Command& c) {
      if (c.program == "/usr/bin/sudo" && c.args == std::vector<std::string>{"-n", "true"}) {
        return sudoAllowed ? base::FakeRunner::success() : base::FakeRunner::failure(1, "sudo: a password is required\n");
      }
      return base::FakeRunner::failure(127, "unexpected");
    };
    // Each start is recorded before sudoStartFails is checked, so a failed sudo start still
    // counts. osascript exits with osascriptExit, and every other started program exits 0.
    fake.startHandler = [this, osascriptExit, sudoStartFails](const base::Command& c, const base::StartOptions& o)
        -> base::Result<std::unique_ptr<base::Process>> {
      std::lock_guard lock(startedMu);
      started.push_back({c, o});
      if (c.program == "/usr/bin/sudo" && sudoStartFails) return base::fail(base::Error("fork/exec: denied"));
      int code = c.program == "/usr/bin/osascript" ? osascriptExit : 0;
      return std::unique_ptr<base::Process>(new FakeProcess({.code = code}, waits));
    };
  }

  base::ScopedEnv env;
  base::FakeRunner fake;
  base::ScopedRunner useFake{fake};
  testsupport::LogCapture logs;
  std::mutex startedMu;
  std::vector<std::pair<base::Command, base::StartOptions>> started;  // guarded by startedMu
  // Each FakeProcess holds its own reference, so the counter lives as long as any process that may
  // still be waited on.
  std::shared_ptr<std::atomic<int>> waits = std::make_shared<std::atomic<int>>(0);
};

osutil::ProcessFacts unprivileged(std::vector<std::string> args = {"--headless"}) {
  return {.euid = 501, .executable = std::string("/Applications/Kelvo.app/Contents/MacOS/kelvo"),
          .args = std::move(args)};
}

TEST_F(Elevation, SkipRules) {
  base::TempDir tmp;
  // A symbolic link to a try-compile program counts as that program.
  std::string scratch = tmp.file("CMakeFiles/CMakeScratch/TryCompile-x");
  ASSERT_TRUE(base::mkdirAll(scratch));
  ASSERT_TRUE(base::writeFileAtomic(scratch + "/probe", "", base::kExecutable));
  ASSERT_EQ(::symlink((scratch + "/probe").c_str(), tmp.file("kelvo-link").c_str()), 0);

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vars;
    base::Result<std::string> exe;
    bool skip;
  };
  const std::string app = "/Applications/Kelvo.app/Contents/MacOS/kelvo";
  // The cases trace precedence. FORCE "1" beats every skip reason; any other FORCE value is
  // ignored. SKIP must be exactly "1". CI skips for any non-empty value. By executable: three
  // underscores in the file name skip (two do not, nor underscores in a folder), as do a cmTC_
  // name or a path inside the scratch folder. An unknown executable never skips.
  const Case cases[] = {
      {"plain program", {}, app, false},
      {"force wins over CI", {{"KELVOTURN_FORCE_ELEVATION", "1"}, {"CI", "true"}}, app, false},
      {"force wins over everything",
       {{"KELVOTURN_FORCE_ELEVATION", "1"}, {"KELVOTURN_SKIP_ELEVATION", "1"}, {osutil::kShellToolingSkipVariable, "1"}},
       std::string("/tmp/x/a___b"), false},
      {"force must be exactly 1", {{"KELVOTURN_FORCE_ELEVATION", "true"}, {"CI", "1"}}, app, true},
      {"shell tooling", {{osutil::kShellToolingSkipVariable, "1"}}, app, true},
      {"skip variable", {{"KELVOTURN_SKIP_ELEVATION", "1"}}, app, true},
      {"skip must be exactly 1", {{"KELVOTURN_SKIP_ELEVATION", "true"}}, app, false},
      {"CI, any value", {{"CI", "yes"}}, app, true},
      {"CI set but empty", {{"CI", ""}}, app, false},
      {"three underscores", {}, std::string("/tmp/go/bin/kelvo___debug"), true},
      {"two underscores", {}, std::string("/tmp/go/bin/kelvo__debug"), false},
      {"underscores only in a folder", {}, std::string("/tmp/a___b/kelvo"), false},
      {"try-compile program", {}, std::string("/build/CMakeFiles/cmTC_1a2b3"), true},
      {"scratch folder", {}, std::string("/b/CMakeFiles/CMakeScratch/TryCompile-q/kelvo"), true},
      {"link into the scratch folder", {}, tmp.file("kelvo-link"), true},
      {"executable unknown", {}, base::fail(base::Error("readlink: gone")), false},
  };
  for (const auto& c : cases) {
    base::ScopedEnv e;
    for (const auto& [k, v] : c.vars) e.set(k, v);
    EXPECT_EQ(osutil::shouldSkipElevation(c.exe), c.skip) << c.name;
  }
}

// A root process returns true without probing or logging. The skip variable logs one line and
// neither runs nor starts anything.
TEST_F(Elevation, RootAndSkippedProcessesRunNothing) {
  script(true, 0);
  osutil::ProcessFacts root = unprivileged();
  root.euid = 0;
  EXPECT_TRUE(osutil::EnsureElevatedAtStart(root));
  EXPECT_TRUE(logLines().empty());

  env.set("KELVOTURN_SKIP_ELEVATION", "1");
  EXPECT_TRUE(osutil::EnsureElevatedAtStart(unprivileged()));
  EXPECT_EQ(logLines(), std::vector<std::string>{"osutil: skipping elevation (build/generate/CI helper)"});
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(started.empty());
}

TEST_F(Elevation, PasswordlessSudoRelaunchesWithTheSameArguments) {
  script(true, 0);
  // sudo gets the arguments as separate argv entries, so "it's" passes without shell quoting. The
  // probe comes first, then the relaunch.
  EXPECT_FALSE(osutil::EnsureElevatedAtStart(unprivileged({"--listen", "127.0.0.1:8080", "it's"})));
  EXPECT_EQ(fake.vectors(), (std::vector<std::vector<std::string>>{
                                {"/usr/bin/sudo", "-n", "true"},
                                {"/usr/bin/sudo", "-n", "/Applications/Kelvo.app/Contents/MacOS/kelvo", "--listen",
                                 "127.0.0.1:8080", "it's"}}));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_FALSE(started[0].first.env) << "the child gets the whole environment";
  EXPECT_TRUE(started[0].first.passSecrets) << "its tokens included: the child is this program";
  EXPECT_EQ(started[0].second.stdio, base::Stdio::Inherit);
  EXPECT_TRUE(started[0].second.newSession);
  EXPECT_EQ(logLines(), std::vector<std::string>{"osutil: relaunched with sudo -n; exiting unprivileged process"});
  // Polls for up to 5 s in 1 ms steps until the FakeProcess wait count reaches 1.
  EXPECT_TRUE(base::pollUntil([&] { return waits->load() == 1; }, std::chrono::seconds(5),
                              std::chrono::milliseconds(1)))
      << "the child is reaped in the background";
}

TEST_F(Elevation, AdministratorPromptWhenSudoNeedsAPassword) {
  // sudo needs a password, so the prompt path runs. Each word is single-quoted, and the command is
  // backgrounded with its output discarded.
  script(false, 0);
  EXPECT_FALSE(osutil::EnsureElevatedAtStart(unprivileged()));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first.program, "/usr/bin/osascript");
  EXPECT_EQ(started[0].first.args,
            (std::vector<std::string>{"-e", "do shell script \"'/Applications/Kelvo.app/Contents/MacOS/kelvo' "
                                             "'--headless' >/dev/null 2>&1 &\" with administrator privileges"}));
  EXPECT_EQ(started[0].second.stdio, base::Stdio::Inherit);
  EXPECT_EQ(logLines(), std::vector<std::string>{"osutil: relaunched with administrator privileges (password prompt); "
                                                 "exiting unprivileged process"});
}

TEST_F(Elevation, FailuresLeaveTheProcessRunningUnprivileged) {
  // Two starts are expected: the failed sudo start, then osascript. osascript's exit 1 counts as
  // cancelled. With both failed, the process carries on and logs a hint.
  script(true, 1, /*sudoStartFails=*/true);  // sudo allowed but the relaunch fails; prompt cancelled
  EXPECT_TRUE(osutil::EnsureElevatedAtStart(unprivileged()));
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].first.program, "/usr/bin/osascript");
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "osutil: osascript admin prompt failed or cancelled: exit status 1",
                            "osutil: running without root — approve admin prompts for routes/WireGuard, or launch with sudo"}));

  logs.clear();
  started.clear();
  osutil::ProcessFacts unknown = unprivileged();
  // With the executable unknown, no relaunch is tried and the readlink error is folded into the
  // warning.
  unknown.executable = base::fail(base::Error("readlink /proc/self/exe: no such file or directory"));
  EXPECT_TRUE(osutil::EnsureElevatedAtStart(unknown));
  EXPECT_EQ(logLines(), std::vector<std::string>{"osutil: not root — routes/WireGuard may need admin "
                                                 "(readlink /proc/self/exe: no such file or directory)"});
  EXPECT_TRUE(started.empty());
}

// Reads an AppleScript string literal back (\\ and \" escapes).
std::string appleScriptString(std::string_view script) {
  const std::string_view head = "do shell script \"", tail = "\" with administrator privileges";
  EXPECT_TRUE(script.starts_with(head) && script.ends_with(tail)) << script;
  std::string_view body = script.substr(head.size(), script.size() - head.size() - tail.size());
  std::string out;
  // A backslash keeps the character after it as is. A bare double quote fails the test, because it
  // would end the AppleScript string early. A lone trailing backslash is copied unchanged.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size()) ++i;
    else EXPECT_NE(body[i], '"') << "unescaped double quote in " << script;
    out += body[i];
  }
  return out;
}

TEST(AdminPrompt, HostileArgumentsAreQuotedForShellThenAppleScript) {
  // Each ' becomes '"'"': close the quote, add a double-quoted quote, reopen. An empty argument
  // becomes '' so it is not dropped.
  EXPECT_EQ(osutil::shellQuote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(osutil::shellQuote(""), "''");
  EXPECT_EQ(osutil::adminPromptScript("/Apps/My \"K\" App/kelvo", {"it's", "", "a\\b"}),
            "do shell script \"'/Apps/My \\\"K\\\" App/kelvo' 'it'\\\"'\\\"'s' '' 'a\\\\b' >/dev/null 2>&1 &\" "
            "with administrator privileges");

  // What the elevated shell would run gets every argument back unchanged.
  const std::vector<std::string> hostile = {"it's", "", "two words", "say \"hi\"", "back\\slash\\", "$(id)`id`;|&",
                                            "'", "\"'\"", "\\\""};
  // printf repeats "[%s]" for each argument, so the brackets mark every argument's boundaries,
  // empty ones included.
  std::string commandLine = appleScriptString(osutil::adminPromptScript("printf", [&] {
    std::vector<std::string> a{"[%s]"};
    a.insert(a.end(), hostile.begin(), hostile.end());
    return a;
  }()));
  // The background suffix is cut off so sh runs printf in the foreground and its output can be
  // captured.
  const std::string background = " >/dev/null 2>&1 &";
  ASSERT_TRUE(commandLine.ends_with(background));
  commandLine.resize(commandLine.size() - background.size());
  auto r = base::systemRunner().run({.program = "sh", .args = {"-c", commandLine}});
  ASSERT_TRUE(r.ok()) << r.output;
  std::string want;
  for (const auto& a : hostile) want += "[" + a + "]";
  EXPECT_EQ(r.output, want);
}

}  // namespace

namespace {

TEST(CurrentProcess, KnowsItsOwnExecutable) {
  auto self = osutil::currentProcess();
  EXPECT_EQ(self.euid, ::geteuid());
  ASSERT_TRUE(self.executable);
  EXPECT_TRUE(self.executable->ends_with("/test_osutil")) << *self.executable;
  // args start after the program name, so the executable path never appears among them.
  for (const auto& a : self.args) EXPECT_NE(a, *self.executable) << "the program name is not an argument";
}

}  // namespace
