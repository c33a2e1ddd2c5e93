// The real program with the embedded front end: in its window under a private Xvfb, and
// headless with the page opened in a browser engine. "Loaded" means the page's own calls
// reached the application (the bridge trace names them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include "base/clock.h"
#include "base/files.h"
#include "base/http.h"
#include "base/runner.h"
#include "base/strings.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;

const std::string kKelvo = KELVO_BINARY_DIR "/kelvo";
const std::string kProbe = KELVO_BINARY_DIR "/tests/shell/shell_probe";

// A started program whose output (standard output and error together) is collected.
class Program {
 public:
  Program(const std::string& path, std::vector<std::string> args, std::vector<std::string> env) {
    auto p = base::runner().start({.program = path, .args = std::move(args), .env = std::move(env)}, {});
    if (!p) {
      output_ = p.error().message();
      return;
    }
    process_ = std::move(*p);
    ::fcntl(process_->outputFd(), F_SETFL, O_NONBLOCK);
  }
  ~Program() {
    if (process_) {
      process_->signalGroup(SIGKILL);
      process_->wait();
    }
  }
  bool started() const { return process_ != nullptr; }
  // The program alone, not its group: the web view's helper processes would end too.
  void signal(int sig) { ::kill(process_->pid(), sig); }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // Waits until the output holds `text`.
  bool waitFor(const std::string& text, base::Duration limit = 60s) {
    return base::pollUntil([&] { return base::contains(read(), text); }, limit, 20ms);
  }
  const std::string& read() {
    char buf[8192];
    ssize_t n;
    while (process_ && (n = ::read(process_->outputFd(), buf, sizeof buf)) > 0) {
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return output_;
  }

 private:
  std::unique_ptr<base::Process> process_;
  std::string output_;
};

std::size_t polls(Program& kelvo) { return base::split(kelvo.read(), "bridge call GetBootstrapStatus: ok\n").size() - 1; }

class KelvoProgram : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb_.ok()) << xvfb_.error(); }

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
};

TEST_F(KelvoProgram, WindowShowsTheEmbeddedPage) {
  Program kelvo(kKelvo, {}, kelvoEnv(true));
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

  auto page = base::httpDo({.url = base + "/", .timeout = 10s});
  ASSERT_TRUE(page);
  EXPECT_TRUE(base::contains(page->body, "/kelvo-bridge.js"));
  auto version = base::httpDo({.method = "POST", .url = base + "/bridge/call",
                               .headers = {{"Authorization", "Bearer " + token}},
                               .body = R"({"method":"GetAppVersion","args":[]})", .timeout = 10s});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->body, R"({"result":"1.1.0"})");

  Program browser(kProbe, {"browse", url}, xvfb_.environment(data_.path()));
  ASSERT_TRUE(browser.started());
  EXPECT_TRUE(kelvo.waitFor("shell: bridge call GetAppInfo: ok\n")) << kelvo.read() << browser.read();
  EXPECT_TRUE(kelvo.waitFor("shell: bridge call GetBootstrapStatus: ok\n")) << kelvo.read() << browser.read();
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
