// What the runner hands a child when the program runs as root: no secrets in its
// environment, programs only from folders root can trust, and the user's own identity
// for programs started on the user's behalf.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/env.h"
#include "base/files.h"
#include "base/runner.h"
#include "base/strings.h"
#include "base/user.h"

namespace {

// Splits captured env output into one entry per line and drops empty pieces, so a trailing newline
// adds no entry; the explicit-environment case compares this count with its wanted list.
std::vector<std::string> envLines(const std::string& output) {
  std::vector<std::string> out;
  for (auto& l : base::split(output, "\n")) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// The prefixes the tests pass end in "=", so "KELVO_BRIDGE_TOKEN=" does not match
// "KELVO_BRIDGE_TOKEN_HINT=kept".
bool holds(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines) {
    if (base::hasPrefix(l, prefix)) return true;
  }
  return false;
}

TEST(RunnerEnvironment, SecretsNeverReachAChild) {
  base::ScopedEnv env;
  // The _HINT variable starts with a secret's name yet must still reach the child, so the runner
  // must drop secrets by whole name, not by prefix.
  env.set("KELVO_BRIDGE_TOKEN", "bridge-secret")
      .set("KELVOTURN_BEARER", "relay-secret")
      .set("DESKTOP_UPDATE_BEARER", "update-secret")
      .set("FREETURN_CLIENT_SHA256", "abc")
      .set("KELVO_BRIDGE_TOKEN_HINT", "kept");
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> childEnv;
    bool passSecrets;
    std::vector<std::string> want, absent;
  };
  const std::vector<std::string> secrets{"KELVO_BRIDGE_TOKEN=", "KELVOTURN_BEARER=", "DESKTOP_UPDATE_BEARER="};
  // Three routes: the inherited environment with secrets dropped, an explicit list whose secret
  // entries are dropped too (leaving only "A=1"), and passSecrets, which hands over this process's
  // own secret values.
  const Case cases[] = {
      {"inherited", std::nullopt, false, {"FREETURN_CLIENT_SHA256=abc", "KELVO_BRIDGE_TOKEN_HINT=kept"}, secrets},
      {"explicit", std::vector<std::string>{"KELVOTURN_BEARER=x", "A=1", "DESKTOP_UPDATE_BEARER=y"}, false, {"A=1"},
       secrets},
      {"own elevated copy", std::nullopt, true,
       {"KELVO_BRIDGE_TOKEN=bridge-secret", "KELVOTURN_BEARER=relay-secret", "DESKTOP_UPDATE_BEARER=update-secret"},
       {}},
  };
  for (const auto& c : cases) {
    // /usr/bin/env prints its environment one NAME=value per line, so the output is exactly what
    // the runner gave the child.
    auto r = base::systemRunner().run({.program = "/usr/bin/env", .env = c.childEnv, .passSecrets = c.passSecrets});
    ASSERT_TRUE(r.ok()) << c.name;
    auto lines = envLines(r.output);
    for (const auto& w : c.want) EXPECT_TRUE(holds(lines, w)) << c.name << ": " << w;
    for (const auto& a : c.absent) EXPECT_FALSE(holds(lines, a)) << c.name << ": " << a;
    // An explicit list gets nothing added, so its line count must equal the wanted entries (one
    // for "explicit"); the inherited environment holds other variables, so its count is not
    // checked.
    if (c.childEnv) {
      EXPECT_EQ(lines.size(), c.want.size()) << c.name;
    }
  }
  // Started programs get the same treatment.
  auto p = base::systemRunner().start({.program = "/usr/bin/env"}, {});
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  // Reads until end of file (0) or an error (-1), so the whole output is collected before wait().
  for (ssize_t n; (n = ::read((*p)->outputFd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  (*p)->wait();
  EXPECT_FALSE(holds(envLines(out), "KELVOTURN_BEARER="));
  EXPECT_TRUE(holds(envLines(out), "FREETURN_CLIENT_SHA256=abc"));
}

class RootRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    // SUDO_UID is cleared so the first search-path checks see no invoking user; the test sets it
    // later itself.
    if (::geteuid() != 0) GTEST_SKIP() << "the root search path and user switch need root";
    env.unset("SUDO_UID");
  }
  // Each folder holds a kelvo-tool script that echoes the folder's name, so a run shows which
  // folder the lookup picked; the group is always root.
  std::string folder(const std::string& name, mode_t mode, uid_t owner = 0) {
    std::string p = tmp.file(name);
    EXPECT_TRUE(base::mkdirAll(p));
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_EQ(::chown(p.c_str(), owner, 0), 0);
    EXPECT_TRUE(base::writeFileAtomic(base::joinPath(p, "kelvo-tool"), "#!/bin/sh\necho " + name + "\n", 0755));
    return p;
  }
  base::TempDir tmp;
  base::ScopedEnv env;
};

TEST_F(RootRunner, SearchPathKeepsOnlyFoldersRootCanTrust) {
  std::string trusted = folder("trusted", 0755);
  std::string userBin = folder("user-bin", 0755, 1000);
  std::string open = folder("open", 0777);
  std::string strangers = folder("strangers", 0755, 1001);
  // "." and "" would name the test's folders.
  struct Cwd {
    // Entering the temporary folder makes the relative PATH entries "", "." and "rel" name real
    // folders holding kelvo-tool; the destructor leaves for "/" when the test ends.
    explicit Cwd(const std::string& to) { EXPECT_EQ(::chdir(to.c_str()), 0); }
    ~Cwd() { EXPECT_EQ(::chdir("/"), 0); }
  } cwd(tmp.path());
  folder("rel", 0755);
  // Every refused folder comes before trusted, so a search that kept any of them would find its
  // kelvo-tool first: empty, ".", relative, mode 0777, owned by uid 1001, and owned by 1000 while
  // no SUDO_UID is set.
  env.set("PATH", base::join({"", ".", "rel", open, strangers, userBin, trusted}, ":"));

  EXPECT_EQ(base::searchPath(), (std::vector<std::string>{trusted}));
  EXPECT_EQ(base::lookPath("kelvo-tool").value_or(""), trusted + "/kelvo-tool");
  EXPECT_EQ(base::systemRunner().run({.program = "kelvo-tool"}).output, "trusted\n");

  env.set("SUDO_UID", "1000");  // the invoking user's own folders count
  // userBin now counts and keeps its PATH place ahead of trusted; open and strangers stay out.
  EXPECT_EQ(base::searchPath(), (std::vector<std::string>{userBin, trusted}));

  env.set("PATH", base::join({open, "rel"}, ":"));
  // Both folders on this PATH are refused, so the bare name finds nothing though each holds
  // kelvo-tool.
  EXPECT_FALSE(base::lookPath("kelvo-tool"));
  EXPECT_TRUE(base::lookPath(open + "/kelvo-tool")) << "an explicit path is the caller's choice";

  env.unset("PATH");
  // With no PATH the search falls back to kSystemSearchPath split on ":".
  EXPECT_EQ(base::searchPath(), base::split(base::kSystemSearchPath, ":"));
}

TEST_F(RootRunner, AProgramRunsAsTheGivenUserWithItsGroups) {
  auto nobody = base::lookupUser(65534);
  ASSERT_TRUE(nobody);
  nobody->groups = {65534, 4};  // supplementary groups are set, not inherited from root
  // Three runs check the user id, the primary group, and the full group list, which must be
  // exactly the two groups set above, in order.
  auto r = base::systemRunner().run({.program = "/usr/bin/id", .args = {"-u"}, .user = nobody});
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output, "65534\n");
  r = base::systemRunner().run({.program = "/usr/bin/id", .args = {"-g"}, .user = nobody});
  EXPECT_EQ(r.output, "65534\n");
  r = base::systemRunner().run({.program = "/usr/bin/id", .args = {"-G"}, .user = nobody});
  EXPECT_EQ(r.output, "65534 4\n");

  // The start() route must switch identity too; one read of up to 64 bytes is expected to return
  // the whole line.
  auto p = base::systemRunner().start({.program = "/usr/bin/id", .args = {"-u"}, .user = nobody}, {});
  ASSERT_TRUE(p);
  char buf[64];
  ssize_t n = ::read((*p)->outputFd(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n > 0 ? n : 0)), "65534\n");
  EXPECT_TRUE((*p)->wait().ok());

  // A working directory the user cannot enter fails the start, not silently as root.
  auto refused = base::systemRunner().run({.program = "/usr/bin/id", .dir = tmp.path(), .user = nobody});
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(), "fork/exec /usr/bin/id: permission denied");
}

TEST(InvokingUser, ComesFromSudoAndNeverNamesRoot) {
  base::ScopedEnv env;
  // Each value must be refused: empty, root's 0, not a number, trailing junk, negative, and the
  // largest 32-bit value.
  for (const char* bad : {"", "0", "abc", "12x", "-1", "4294967295"}) {
    env.set("SUDO_UID", bad);
    EXPECT_FALSE(base::invokingUser()) << bad;
  }
  env.set("SUDO_UID", "65534");
  auto u = base::invokingUser();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->uid, 65534u);
  EXPECT_EQ(u->gid, 65534u);
  EXPECT_EQ(u->name, "nobody");
  // The group list must contain the primary group 65534; other entries are not checked.
  EXPECT_NE(std::find(u->groups.begin(), u->groups.end(), 65534u), u->groups.end());
}

}  // namespace
