/*
 * Tests how the working directory is resolved. An explicit environment value wins unchanged, then
 * an absolute XDG config home, then HOME; with no HOME, a relative folder in the current directory
 * is used. Each call resolves afresh, creates the folder and its scripts or wireguard subfolder,
 * and passes creation errors through verbatim. The fixture runs every test inside a temporary
 * current directory with the three variables cleared, so the host's environment cannot leak into
 * the results. When run as root, folders writable by group or others, or owned by anyone but root
 * or the SUDO_UID user, are refused at every level.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"
#include "workdir/workdir.h"

namespace {

// Runs the test inside a fresh temporary folder as the current directory.
class WorkDir : public ::testing::Test {
 protected:
  // The old directory is saved, falling back to "/" if getcwd fails, so the destructor can return
  // to it. Relative results then land inside tmp.
  WorkDir() {
    char buf[4096];
    previousCwd = ::getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(::chdir(tmp.path().c_str()), 0);
    env.unset("KELVOTURN_WORKDIR").unset("XDG_CONFIG_HOME").unset("HOME");
  }
  // The destructor body runs before the members are destroyed, so the process leaves tmp before
  // TempDir removes it.
  ~WorkDir() override { (void)::chdir(previousCwd.c_str()); }
  // stat follows symlinks, so a link to a folder also counts. A missing path or a file counts as
  // false.
  bool isDir(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  base::TempDir tmp;
  base::ScopedEnv env;
  std::string previousCwd;
};

// Traced cases: "a/b/../c" is kept without cleaning; a relative XDG value is ignored, but the
// folder then sits directly in HOME and not in HOME/.config; with no HOME, the result is a bare
// relative name.
TEST_F(WorkDir, ResolutionOrder) {
  struct Case {
    const char* name;
    std::string workdir, xdg, home;
    std::string want;
  };
  const std::string t = tmp.path();
  const Case cases[] = {
      {"explicit, kept unchanged", t + "/a/b/../c", t + "/xdg", t + "/home", t + "/a/b/../c"},
      {"explicit relative", "rel/dir", "", t + "/home", "rel/dir"},
      {"XDG config home", "", t + "/xdg", t + "/home", t + "/xdg/kelvoturn-client"},
      {"home's .config", "", "", t + "/home", t + "/home/.config/kelvoturn-client"},
      {"relative XDG: home itself", "", "xdg", t + "/home", t + "/home/kelvoturn-client"},
      {"no home: current directory", "", "", "", "kelvoturn-client"},
  };
  for (const auto& c : cases) {
    // A fresh ScopedEnv per case restores the variables at the end of each iteration, so one
    // case's settings cannot carry into the next.
    base::ScopedEnv e;
    if (!c.workdir.empty()) e.set("KELVOTURN_WORKDIR", c.workdir);
    if (!c.xdg.empty()) e.set("XDG_CONFIG_HOME", c.xdg);
    if (!c.home.empty()) e.set("HOME", c.home);
    auto p = workdir::Path();
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    EXPECT_EQ(*p, c.want) << c.name;
    EXPECT_TRUE(isDir(*p)) << c.name;
  }
  // Relative results are created relative to the current directory, which the fixture set to tmp.
  EXPECT_TRUE(isDir(t + "/rel/dir")) << "a relative value is relative to the current directory";
  EXPECT_TRUE(isDir(t + "/kelvoturn-client"));
}

// The root "fresh/work" does not exist beforehand, so asking for a subfolder must create the whole
// chain.
TEST_F(WorkDir, SubfoldersAreCreatedWithTheWorkingDirectory) {
  std::string root = tmp.file("fresh/work");
  env.set("KELVOTURN_WORKDIR", root);
  auto scripts = workdir::ScriptsDir();
  ASSERT_TRUE(scripts);
  EXPECT_EQ(*scripts, root + "/scripts");
  EXPECT_TRUE(isDir(root + "/scripts"));
  auto wg = workdir::WireGuardDir();
  ASSERT_TRUE(wg);
  EXPECT_EQ(*wg, root + "/wireguard");
  EXPECT_TRUE(isDir(root + "/wireguard"));

  // Never cached: the next call follows a changed variable.
  env.set("KELVOTURN_WORKDIR", tmp.file("other"));
  EXPECT_EQ(*workdir::ScriptsDir(), tmp.file("other") + "/scripts");
}

// A regular file in the path makes mkdir fail with "not a directory". The subfolder getters return
// that same error unchanged.
TEST_F(WorkDir, CreationFailureIsReturnedUnchanged) {
  ASSERT_TRUE(base::writeFileAtomic(tmp.file("plain"), "x", base::kPublicFile));
  env.set("KELVOTURN_WORKDIR", tmp.file("plain/work"));
  auto p = workdir::Path();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "mkdir " + tmp.file("plain") + ": not a directory");
  auto s = workdir::ScriptsDir();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), p.error().message());
  EXPECT_FALSE(workdir::WireGuardDir());
}

// As root the working directory decides what root runs: it must be a folder that only
// root and the invoking user can change, all the way up.
TEST_F(WorkDir, AsRootOnlyATrustedFolderIsUsed) {
  // make creates the folder, then sets its mode and owner, with group 0, to build each ownership
  // and permission case.
  if (::geteuid() != 0) GTEST_SKIP() << "the check applies to root";
  auto make = [&](const std::string& rel, mode_t mode, uid_t owner = 0) {
    std::string p = tmp.file(rel);
    EXPECT_TRUE(base::mkdirAll(p));
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_EQ(::chown(p.c_str(), owner, 0), 0);
    return p;
  };
  // The classic mistake: a folder in /tmp itself.
  std::string inTmp = "/tmp/kelvo-workdir-XXXXXX";
  // The folder is made in /tmp itself, whose 1777 mode is what gets refused. The RemoveInTmp
  // destructor deletes it even when an assertion returns early.
  ASSERT_NE(::mkdtemp(inTmp.data()), nullptr);
  struct RemoveInTmp {
    std::string path;
    ~RemoveInTmp() { std::filesystem::remove_all(path); }
  } cleanup{inTmp};

  // The sticky bit in 01777 does not make a folder acceptable. The uid-1000 folder is accepted
  // only when SUDO_UID is exactly 1000.
  make("shared", 0777);
  make("sticky", 01777);
  make("user", 0700, 1000);
  struct Case {
    std::string workdir, sudoUid, error;  // "" when accepted
  };
  const Case cases[] = {
      {tmp.file("own/work"), "", ""},
      {inTmp, "", "refusing working directory " + inTmp +
                      " as root: \"/tmp\" is writable by group or others (mode 1777); choose a folder that only "
                      "root or you can write (KELVOTURN_WORKDIR)"},
      {tmp.file("shared/work"), "", "\"" + tmp.file("shared") + "\" is writable by group or others (mode 0777)"},
      {tmp.file("sticky/work"), "", "\"" + tmp.file("sticky") + "\" is writable by group or others (mode 1777)"},
      {tmp.file("user/work"), "", "\"" + tmp.file("user") + "\" is owned by uid 1000"},
      {tmp.file("user/work"), "1000", ""},
      {tmp.file("user/work"), "1001", "\"" + tmp.file("user") + "\" is owned by uid 1000"},
  };
  for (const auto& c : cases) {
    base::ScopedEnv e;
    e.set("KELVOTURN_WORKDIR", c.workdir);
    if (!c.sudoUid.empty()) e.set("SUDO_UID", c.sudoUid);
    else e.unset("SUDO_UID");
    // Both the path and a subfolder getter are checked, so a refusal must stop every entry point
    // and not just Path.
    auto p = workdir::Path();
    auto scripts = workdir::ScriptsDir();
    if (c.error.empty()) {
      EXPECT_TRUE(p) << c.workdir << ": " << p.error().message();
      EXPECT_TRUE(scripts) << c.workdir;
    } else {
      ASSERT_FALSE(p) << c.workdir;
      EXPECT_TRUE(base::contains(p.error().message(), c.error)) << p.error().message();
      EXPECT_FALSE(scripts) << c.workdir;
      EXPECT_FALSE(workdir::WireGuardDir()) << c.workdir;
    }
  }

  // A subfolder others may write is refused as well.
  base::ScopedEnv e;
  e.set("KELVOTURN_WORKDIR", tmp.file("own/work"));
  ASSERT_TRUE(workdir::Path());
  // After the root has been accepted, a group-writable wireguard subfolder (0775) is still
  // refused, so the check also covers folders below the root.
  make("own/work/wireguard", 0775);
  auto wg = workdir::WireGuardDir();
  ASSERT_FALSE(wg);
  EXPECT_TRUE(base::contains(wg.error().message(), "is writable by group or others (mode 0775)"));
}

}  // namespace
