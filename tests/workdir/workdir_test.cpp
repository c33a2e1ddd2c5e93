#include <gtest/gtest.h>

#include <unistd.h>

#include "base/env.h"
#include "base/files.h"
#include "workdir/workdir.h"

namespace {

// Runs the test inside a fresh temporary folder as the current directory.
class WorkDir : public ::testing::Test {
 protected:
  WorkDir() {
    char buf[4096];
    previousCwd = ::getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(::chdir(tmp.path().c_str()), 0);
    env.unset("KELVOTURN_WORKDIR").unset("XDG_CONFIG_HOME").unset("HOME");
  }
  ~WorkDir() override { (void)::chdir(previousCwd.c_str()); }
  bool isDir(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  base::TempDir tmp;
  base::ScopedEnv env;
  std::string previousCwd;
};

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
    base::ScopedEnv e;
    if (!c.workdir.empty()) e.set("KELVOTURN_WORKDIR", c.workdir);
    if (!c.xdg.empty()) e.set("XDG_CONFIG_HOME", c.xdg);
    if (!c.home.empty()) e.set("HOME", c.home);
    auto p = workdir::Path();
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    EXPECT_EQ(*p, c.want) << c.name;
    EXPECT_TRUE(isDir(*p)) << c.name;
  }
  EXPECT_TRUE(isDir(t + "/rel/dir")) << "a relative value is relative to the current directory";
  EXPECT_TRUE(isDir(t + "/kelvoturn-client"));
}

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

}  // namespace
