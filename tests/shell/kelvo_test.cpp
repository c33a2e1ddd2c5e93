// The real program with the embedded front end: in its window under a private Xvfb, and
// headless with the page opened in a browser engine. "Loaded" means the page's own calls
// reached the application (the bridge trace names them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/clock.h"
#include "base/files.h"
#include "base/runner.h"
#include "base/strings.h"
#include "http/client.h"
#include "program.h"
#include "trusted_copy.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using shelltest::Program;

const std::string kKelvo = KELVO_BINARY_DIR "/kelvo";
const std::string kProbe = KELVO_BINARY_DIR "/tests/shell/shell_probe";

std::size_t polls(Program& kelvo) { return base::split(kelvo.read(), "bridge call GetBootstrapStatus: ok\n").size() - 1; }

class KelvoProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
    ASSERT_TRUE(kelvo_.ok()) << kelvo_.error();
    ASSERT_TRUE(probe_.ok()) << probe_.error();
  }

  // The program's environment: its files in a temporary folder, every operator address on
  // a closed loopback port, no tools on the search path (nothing here may touch the host's
  // network), the bridge trace on.
  std::vector<std::string> kelvoEnv(bool withDisplay) {
    std::vector<std::string> env;
    for (const auto& kv : xvfb_.environment(data_.path())) {
      if ((withDisplay || !base::hasPrefix(kv, "DISPLAY=")) && !base::hasPrefix(kv, "PATH=") &&
          !base::hasPrefix(kv, "KELVO_MACOS_TOOLS=")) {
        env.push_back(kv);
      }
    }
    EXPECT_TRUE(base::mkdirAll(data_.file("empty-path")));
    env.push_back("PATH=" + data_.file("empty-path"));
    const std::string closed = "http://127.0.0.1:1";
    for (std::string kv : {"PANEL_API_BASE=" + closed, "KELVOTURN_CONFIG_URL=" + closed + "/config",
                           "FREETURN_BASE_URL=" + closed, "ROUTES_BASE_URL=" + closed,
                           "DESKTOP_UPDATE_URL=" + closed + "/update", "KELVOTURN_WORKDIR=" + data_.file("work"),
                           std::string("KELVO_BRIDGE_TRACE=1")}) {
      env.push_back(kv);
    }
    return env;
  }

  shelltest::Xvfb xvfb_;
  base::TempDir data_;
  // The programs that open a window run from copies in a folder root trusts.
  shelltest::TrustedCopy kelvo_{kKelvo};
  shelltest::TrustedCopy probe_{kProbe};
};

TEST_F(KelvoProgram, WindowShowsTheEmbeddedPage) {
  Program kelvo(kelvo_.program(), {}, kelvoEnv(true));
  ASSERT_TRUE(kelvo.started()) << kelvo.read();
  ASSERT_TRUE(kelvo.waitFor("shell: bridge call GetAppInfo: ok\n")) << kelvo.read();
  ASSERT_TRUE(kelvo.waitFor("shell: bridge call GetBootstrapStatus: ok\n")) << kelvo.read();
  // A second poll: the page has been up for one interval and painted.
  ASSERT_TRUE(base::pollUntil([&] { return polls(kelvo) >= 2; }, 20s, 20ms)) << kelvo.read();

  auto env = xvfb_.environment(data_.path());
  auto search = base::runner().run({.program = "xdotool", .args = {"search", "--name", "^Kelvo Zizo Dadevod$"},
                                    .env = env, .timeout = 10s});
  ASSERT_TRUE(search.ok()) << search.output;
  auto geometry = base::runner().run({.program = "xdotool", .args = {"getwindowgeometry", base::trimSpace(search.output)},
                                      .env = env, .timeout = 10s});
  EXPECT_TRUE(base::contains(geometry.output, "Geometry: 980x680")) << geometry.output;
  std::string dir = KELVO_BINARY_DIR "/artifacts";
  ASSERT_TRUE(base::mkdirAll(dir));
  auto shot = base::runner().run(
      {.program = "import", .args = {"-window", "root", dir + "/kelvo-desktop.png"}, .env = env, .timeout = 20s});
  EXPECT_TRUE(shot.ok()) << shot.output;

  // A terminate signal tears networking down and leaves the window up.
  kelvo.signal(SIGTERM);
  EXPECT_TRUE(kelvo.waitFor("tearing down networking")) << kelvo.read();
  std::size_t before = polls(kelvo);
  EXPECT_TRUE(base::pollUntil([&] { return polls(kelvo) > before; }, 20s, 20ms))
      << "the page stopped polling after the signal";
}

TEST_F(KelvoProgram, HeadlessServesTheEmbeddedPage) {
  Program kelvo(kKelvo, {"--headless"}, kelvoEnv(false));
  ASSERT_TRUE(kelvo.started()) << kelvo.read();
  ASSERT_TRUE(kelvo.waitFor("/#token=")) << kelvo.read();
  std::string url;
  for (const auto& line : base::splitLines(kelvo.read())) {
    if (base::hasPrefix(line, "http://127.0.0.1:") && base::contains(line, "/#token=")) url = line;
  }
  ASSERT_FALSE(url.empty()) << kelvo.read();
  std::string base = url.substr(0, url.find("/#token="));
  std::string token = url.substr(url.find("/#token=") + 8);

  auto page = http::fetch({.url = base + "/", .timeout = 10s});
  ASSERT_TRUE(page);
  EXPECT_TRUE(base::contains(page->body, "/kelvo-bridge.js"));
  auto version = http::fetch({.method = "POST", .url = base + "/bridge/call",
                               .headers = {{"Authorization", "Bearer " + token}},
                               .body = R"({"method":"GetAppVersion","args":[]})", .timeout = 10s});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->body, R"({"result":"1.1.0"})");

  Program browser(probe_.program(), {"browse", url}, xvfb_.environment(data_.path()));
  ASSERT_TRUE(browser.started());
  EXPECT_TRUE(kelvo.waitFor("shell: bridge call GetAppInfo: ok\n")) << kelvo.read() << browser.read();
  EXPECT_TRUE(kelvo.waitFor("shell: bridge call GetBootstrapStatus: ok\n")) << kelvo.read() << browser.read();
}

// The window module comes only from the program's own folder, and only when nobody but
// root or the invoking user can have written it; otherwise the program says why and runs
// headless. A module in the working directory is never looked at.
TEST_F(KelvoProgram, TakesTheWindowModuleOnlyFromATrustedFileBesideItself) {
  const std::string bin = data_.file("bin");
  const std::string elsewhere = data_.file("elsewhere");
  const std::string module = KELVO_BINARY_DIR "/libkelvo_window.so";
  ASSERT_TRUE(base::mkdirAll(bin));
  ASSERT_TRUE(base::mkdirAll(elsewhere));
  namespace fs = std::filesystem;
  fs::copy_file(kKelvo, bin + "/kelvo");
  fs::copy_file(module, elsewhere + "/libkelvo_window.so");  // the working directory's copy
  const std::string beside = bin + "/libkelvo_window.so";

  struct Case {
    const char* name;
    std::function<void()> place;  // puts (or not) a module beside the program
    const char* refusal;          // nullptr: the window opens
  } cases[] = {
      {"missing", [] {}, "no such file or directory"},
      {"writable by the group",
       [&] {
         fs::copy_file(module, beside);
         fs::permissions(beside, fs::perms::group_write, fs::perm_options::add);
       },
       "is writable by group or others"},
      {"a link to a file writable by all",
       [&] {
         fs::copy_file(module, elsewhere + "/open.so");
         fs::permissions(elsewhere + "/open.so", fs::perms::others_write, fs::perm_options::add);
         fs::create_symlink(elsewhere + "/open.so", beside);
       },
       "is writable by group or others"},
      {"owned by someone else",
       [&] {
         fs::copy_file(module, beside);
         ASSERT_EQ(::chown(beside.c_str(), 54321, 54321), 0);
       },
       "is owned by uid 54321"},
      {"a trusted copy", [&] { fs::copy_file(module, beside); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "owned by someone else" && ::geteuid() != 0) continue;  // chown needs root
    fs::remove(beside);
    fs::remove(elsewhere + "/open.so");
    c.place();
    auto p = base::runner().start({.program = bin + "/kelvo", .dir = elsewhere, .env = kelvoEnv(true)}, {});
    ASSERT_TRUE(p) << p.error().message();
    Program kelvo(std::move(*p));
    if (c.refusal != nullptr) {
      ASSERT_TRUE(kelvo.waitFor("/#token=")) << kelvo.read();
      EXPECT_TRUE(base::contains(kelvo.read(), "shell: no window: ")) << kelvo.read();
      EXPECT_TRUE(base::contains(kelvo.read(), c.refusal)) << kelvo.read();
    } else {
      ASSERT_TRUE(kelvo.waitFor("shell: bridge call GetAppInfo: ok\n")) << kelvo.read();
      EXPECT_FALSE(base::contains(kelvo.read(), "no window")) << kelvo.read();
      EXPECT_FALSE(base::contains(kelvo.read(), "/#token=")) << kelvo.read();
    }
  }
}

// Browser connections, the proxy and the tunnel share the descriptor table: the program
// starts by raising its soft limit to the hard one.
TEST_F(KelvoProgram, RaisesItsDescriptorLimitToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to tell";
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Program kelvo(kKelvo, {"--headless"}, kelvoEnv(false));  // inherits the low limit
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(kelvo.started()) << kelvo.read();
  ASSERT_TRUE(kelvo.waitFor("/#token=")) << kelvo.read();
  std::ifstream limits("/proc/" + std::to_string(kelvo.pid()) + "/limits");
  std::string soft, hard;
  for (std::string line; std::getline(limits, line);) {
    if (!base::hasPrefix(line, "Max open files")) continue;
    auto f = base::fields(line.substr(std::string("Max open files").size()));
    ASSERT_GE(f.size(), 2u) << line;
    soft = f[0];
    hard = f[1];
  }
  EXPECT_EQ(soft, std::to_string(saved.rlim_max));
  EXPECT_EQ(hard, std::to_string(saved.rlim_max));
}

}  // namespace
