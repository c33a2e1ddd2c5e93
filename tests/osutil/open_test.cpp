/*
 * Tests osutil::OpenURL and osutil::RevealPath against a fake command runner. They check the exact
 * argument vector each platform would run, which inputs are refused before anything runs, and how
 * a failing opener's output becomes the error. The fixture sets SUDO_UID and the working-directory
 * variable, creates a wireguard folder under a temporary work directory, and installs the fake
 * runner for the test's lifetime. Every expectation therefore reads fake.vectors() or
 * fake.calls(). Several expectations change with whether the test process itself is root, through
 * root().
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/env.h"
#include "base/files.h"
#include "base/runner.h"
#include "base/strings.h"
#include "osutil/open.h"
#include "support/fake_runner.h"

namespace {

using osutil::Platform;
using Vectors = std::vector<std::vector<std::string>>;

// The program runs as root, started through sudo by "nobody" (uid 65534), with its
// working directory in a temporary folder.
class Opener : public ::testing::Test {
 protected:
  // Sets the environment before any call, so the code under test sees SUDO_UID 65534 and the work
  // directory; mkdirAll must succeed because reveals are judged against that directory.
  Opener() {
    env.set("SUDO_UID", "65534").set("KELVOTURN_WORKDIR", work);
    EXPECT_TRUE(base::mkdirAll(work + "/wireguard"));
  }
  bool root() const { return ::geteuid() == 0; }
  // What the runner is asked to run for `opener args...` on each platform, as root.
  std::vector<std::string> darwinAsUser(std::vector<std::string> openArgs) {
    // As root, the Darwin command wraps open in launchctl asuser and sudo -u #65534, so it runs as
    // the invoking user; these are eight fixed words followed by openArgs, so {"-R", conf} ends
    // with -R and conf.
    std::vector<std::string> v{"/bin/launchctl", "asuser", "65534", "/usr/bin/sudo", "-u", "#65534", "--",
                               "/usr/bin/open"};
    v.insert(v.end(), openArgs.begin(), openArgs.end());
    // The immediately invoked lambda builds the non-root form, a plain open with the same
    // arguments.
    return root() ? v : [&] {
      std::vector<std::string> plain{"open"};
      plain.insert(plain.end(), openArgs.begin(), openArgs.end());
      return plain;
    }();
  }
  // On Linux the user switch is carried in the Command's user and env fields rather than in argv;
  // when not root neither is set, and as root uid, gid, HOME and USER must all match the nobody
  // account.
  void expectLinuxCallRunsAsTheUser(const base::Command& c) {
    if (!root()) {
      EXPECT_FALSE(c.user);
      return;
    }
    ASSERT_TRUE(c.user);
    EXPECT_EQ(c.user->uid, 65534u);
    EXPECT_EQ(c.user->gid, 65534u);
    ASSERT_TRUE(c.env);
    EXPECT_NE(std::find(c.env->begin(), c.env->end(), "HOME=/nonexistent"), c.env->end());
    EXPECT_NE(std::find(c.env->begin(), c.env->end(), "USER=nobody"), c.env->end());
  }

  // Declaration order matters: tmp must exist before work is derived from it, and use installs
  // fake as the runner until the fixture is destroyed.
  base::TempDir tmp;
  std::string work = tmp.file("work");
  base::ScopedEnv env;
  base::FakeRunner fake;
  base::ScopedRunner use{fake};
};

TEST_F(Opener, AcceptedAddressesAndThePlatformsOpener) {
  struct Case {
    const char* url;
    Platform platform;
    std::vector<std::string> want;
  };
  // Surrounding whitespace is trimmed before the scheme check and before the URL is passed on, as
  // the first and third cases show; lowercase http and https are both accepted.
  const Case cases[] = {
      {"  https://panel.test/register \n", Platform::Darwin, darwinAsUser({"https://panel.test/register"})},
      {"http://x.test", Platform::Darwin, darwinAsUser({"http://x.test"})},
      {" https://apps.apple.com/app/wireguard/id1451685025", Platform::Linux,
       {"xdg-open", "https://apps.apple.com/app/wireguard/id1451685025"}},
  };
  for (const auto& c : cases) {
    // Cleared per case so the expectation sees only this case's single call.
    fake.clear();
    EXPECT_TRUE(osutil::OpenURL(c.url, c.platform)) << c.url;
    EXPECT_EQ(fake.vectors(), Vectors{c.want}) << c.url;
    // at(0) throws instead of reading past an empty call list if nothing ran.
    if (c.platform == Platform::Linux) expectLinuxCallRunsAsTheUser(fake.calls().at(0));
  }
}

TEST_F(Opener, RefusedAddressesRunNothing) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"", "empty url"},
      {" \t\n", "empty url"},
      {"file:///etc/passwd", "refusing to open non-http(s) url"},
      {"javascript:alert(1)", "refusing to open non-http(s) url"},
      {"HTTP://X.TEST", "refusing to open non-http(s) url"},
      {"mailto:help@x.test", "refusing to open non-http(s) url"},
      {"-a Calculator", "refusing to open non-http(s) url"},
  };
  for (const auto& c : cases) {
    for (Platform p : {Platform::Darwin, Platform::Linux}) {
      auto r = osutil::OpenURL(c.url, p);
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message(), c.error) << c.url;
    }
  }
  // Checked once after every case on both platforms: no refused input produced a command.
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(Opener, AsRootWithNobodyToActForNothingIsOpened) {
  // Skipped unless root, because the SUDO_UID check applies only when running as root.
  if (!root()) GTEST_SKIP() << "the refusal is root's";
  // Both an empty SUDO_UID and "0" leave no user to act for, so OpenURL and RevealPath both fail
  // on either platform.
  for (const char* sudoUid : {"", "0"}) {
    env.set("SUDO_UID", sudoUid);
    for (Platform p : {Platform::Darwin, Platform::Linux}) {
      auto url = osutil::OpenURL("https://x.test", p);
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().message(),
                "refusing to open it as root: the user who started the program is unknown (start it with sudo)");
      EXPECT_FALSE(osutil::RevealPath(work + "/wireguard", p));
    }
  }
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(Opener, OpenerFailureCarriesItsTrimmedOutput) {
  // The handler makes every command fail with exit status 1 and padded output.
  fake.handler = [](const base::Command&) { return base::FakeRunner::failure(1, "  no application knows this\n"); };
  auto r = osutil::OpenURL("https://x.test", Platform::Darwin);
  ASSERT_FALSE(r);
  // The message joins the context "open url", the cause and the output trimmed of surrounding
  // whitespace, while the cause alone stays reachable through cause().
  EXPECT_EQ(r.error().message(), "open url: exit status 1 — no application knows this");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "exit status 1");
}

TEST_F(Opener, RevealShowsOnlyWhatIsInsideTheWorkingDirectory) {
  // The space in the file name checks that the path is passed as one argument.
  std::string conf = work + "/wireguard/key 1.conf";
  ASSERT_TRUE(base::writeFileAtomic(conf, "[Interface]\n", 0600));
  EXPECT_TRUE(osutil::RevealPath(conf, Platform::Darwin));
  // Dot segments are resolved before the inside check; Linux hands the containing folder to
  // xdg-open, while Darwin passes the file itself with -R.
  EXPECT_TRUE(osutil::RevealPath(work + "/wireguard/./../wireguard/key 1.conf", Platform::Linux));
  EXPECT_EQ(fake.vectors(), (Vectors{darwinAsUser({"-R", conf}), {"xdg-open", work + "/wireguard"}}));
  // Index 1 is the Linux call, because the Darwin reveal ran first.
  expectLinuxCallRunsAsTheUser(fake.calls().at(1));

  // Outside, by path, by "..", by a link inside pointing out, or a sibling sharing a prefix.
  ASSERT_TRUE(base::mkdirAll(tmp.file("work-other")));
  // A link inside work pointing at /etc, so a path through it is refused only if links are
  // resolved before the check.
  ASSERT_EQ(::symlink("/etc", (work + "/etc-link").c_str()), 0);
  fake.clear();
  // work-other shares the "work" text prefix, so a plain string-prefix test would accept it; the
  // error repeats each input as given, not its resolved form.
  for (std::string outside : {std::string("/etc/shadow"), work + "/../outside.conf", work + "/etc-link/shadow",
                              tmp.file("work-other"), std::string("relative.conf")}) {
    for (Platform p : {Platform::Darwin, Platform::Linux}) {
      auto r = osutil::RevealPath(outside, p);
      ASSERT_FALSE(r) << outside;
      EXPECT_EQ(r.error().message(), "refusing to reveal " + outside + ": not inside the working directory");
    }
  }
  EXPECT_TRUE(fake.calls().empty());

  for (Platform p : {Platform::Darwin, Platform::Linux}) {
    auto empty = osutil::RevealPath("", p);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "empty path");
  }
  // The file nope does not exist, yet the Darwin reveal still runs and the failure comes from the
  // opener; unlike OpenURL, this message keeps the output's trailing newline.
  fake.handler = [](const base::Command&) { return base::FakeRunner::failure(1, "The file does not exist.\n"); };
  auto failed = osutil::RevealPath(work + "/nope", Platform::Darwin);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "open -R: exit status 1 — The file does not exist.\n");
}

}  // namespace
