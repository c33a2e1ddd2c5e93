// The shells under a private Xvfb: the desktop window with a test page, the same page in
// a browser engine behind the headless bridge, and the embedded front end.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/clock.h"
#include "base/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/runner.h"
#include "base/strings.h"
#include "headless_run.h"
#include "shell/shell.h"
#include "trusted_copy.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;

const std::string kProbe = KELVO_BINARY_DIR "/tests/shell/shell_probe";
const std::string kPage = KELVO_SOURCE_DIR "/tests/shell/probe/page";

// What the test page shows once every call came back, in either shell.
const std::string kExpectedReport =
    "Hello, Xvfb! | error=cannot do it: disk on fire | event=pong | methods=Fail,Greet,Ping,Report | "
    "deep=refused | size=980x680 | hash=none | runs=1 | clipboard=yes | csp=yes";

std::string artifact(const std::string& name) {
  std::string dir = KELVO_BINARY_DIR "/artifacts";
  EXPECT_TRUE(base::mkdirAll(dir));
  EXPECT_TRUE(base::removeFile(base::joinPath(dir, name)));  // a stale screenshot would pass the pixel checks
  return base::joinPath(dir, name);
}

// The colour of one screen pixel in a screenshot, as ImageMagick names it.
std::string pixel(const std::string& png, int x, int y) {
  auto r = base::runner().run(
      {.program = "convert", .args = {png, "-format", base::sprintf("%%[pixel:p{%d,%d}]", x, y), "info:"}});
  return r.ok() ? base::trimSpace(r.output) : "convert failed: " + r.output;
}

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
    ASSERT_TRUE(probe_.ok()) << probe_.error();
  }
  std::vector<std::string> env() const { return xvfb_.environment(data_.path()); }
  const std::string& probePath() const { return probe_.program(); }

  shelltest::Xvfb xvfb_;
  base::TempDir data_;
  shelltest::TrustedCopy probe_{kProbe};
};

TEST_F(ShellWindow, DesktopPageCallsMethodsAndGetsEvents) {
  std::string shot = artifact("shell-desktop.png");
  auto r = base::runner().run({.program = probePath(), .args = {"desktop", kPage, shot}, .env = env(), .timeout = 60s});
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_TRUE(base::contains(r.output, "REPORT " + kExpectedReport + "\n")) << r.output;
  EXPECT_FALSE(base::contains(r.output, "SCREENSHOT FAILED")) << r.output;
  EXPECT_TRUE(base::contains(r.output, "SHUTDOWN\n")) << r.output;  // the hook ran after quit()
  EXPECT_TRUE(base::contains(r.output, "shell: refused to open \"data:text/html,<p>foreign</p>\" in the window"))
      << r.output;
  // The window's own background (the page paints none) in the requested colour.
  EXPECT_EQ(pixel(shot, 900, 600), "srgb(10,16,22)");

  // The page's local storage lasts to the next run.
  auto again = base::runner().run({.program = probePath(), .args = {"desktop", kPage, "-"}, .env = env(), .timeout = 60s});
  EXPECT_TRUE(base::contains(again.output, "| runs=2 |")) << again.output;
}

TEST_F(ShellWindow, DisplayAvailable) {
  struct Case {
    const char* display;
    bool available;
  } cases[] = {{"", false}, {":64999", false}};
  base::ScopedEnv env;
  env.unset("WAYLAND_DISPLAY");
  for (const auto& c : cases) {
    env.set("DISPLAY", c.display);
    EXPECT_EQ(shell::displayAvailable(), c.available) << c.display;
  }
  env.set("DISPLAY", xvfb_.display());
  EXPECT_TRUE(shell::displayAvailable());
}

TEST_F(ShellWindow, BeforeCloseDecidesWhetherTheWindowCloses) {
  auto r = base::runner().run(
      {.program = probePath(), .args = {"desktop", kPage, "-", "--close"}, .env = env(), .timeout = 60s});
  ASSERT_TRUE(r.ok()) << r.output;
  // Refused: the window stays up and is closed again; then the shell quits and shuts down.
  EXPECT_TRUE(base::contains(r.output, "CLOSE visible=1\nBEFORECLOSE 1\nCLOSE visible=1\nBEFORECLOSE 2\nSHUTDOWN\n"))
      << r.output;
}

TEST_F(ShellWindow, DragRegionMovesTheWindow) {
  auto probe = base::runner().start(
      {.program = probePath(), .args = {"desktop", kPage, "-", "--stay"}, .env = env()}, {});
  ASSERT_TRUE(probe) << probe.error().message();
  int out = (*probe)->outputFd();
  ::fcntl(out, F_SETFL, O_NONBLOCK);
  std::string output;
  bool loaded = base::pollUntil(
      [&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out, buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
        return base::contains(output, "REPORT ");
      },
      60s, 20ms);
  auto xdotool = [&](std::vector<std::string> args) {
    auto r = base::runner().run({.program = "xdotool", .args = std::move(args), .env = env(), .timeout = 10s});
    EXPECT_TRUE(r.ok()) << r.output;
    return r.output;
  };
  std::string window;
  if (loaded) window = base::trimSpace(xdotool({"search", "--name", "Kelvo shell probe"}));
  auto position = [&] {
    for (const auto& line : base::splitLines(xdotool({"getwindowgeometry", window}))) {
      auto f = base::fields(line);
      if (f.size() >= 2 && f[0] == "Position:") return f[1];
    }
    return std::string("?");
  };
  // The button stays down while the pointer moves on, as a hand would do; each step
  // wiggles the pointer so a move in progress sees motion.
  auto holdAndMove = [&](const std::string& x, const std::string& y, const std::string& until, base::Duration limit) {
    return base::pollUntil(
        [&] {
          xdotool({"mousemove", std::to_string(std::stoi(x) + 1), y, "mousemove", x, y});
          return position() == until;
        },
        limit, 50ms);
  };
  if (loaded && !window.empty()) {
    EXPECT_EQ(position(), "0,0");
    // Below the title strip: text, not a drag region.
    xdotool({"mousemove", "100", "300", "mousedown", "1"});
    EXPECT_FALSE(holdAndMove("300", "500", "200,200", 1s));
    xdotool({"mouseup", "1"});
    EXPECT_EQ(position(), "0,0");
    // The strip marked --kelvo-draggable: drag.
    xdotool({"mousemove", "100", "20", "mousedown", "1"});
    EXPECT_TRUE(holdAndMove("300", "220", "200,200", 10s));
    xdotool({"mouseup", "1"});
    base::runner().run({.program = "import", .args = {"-window", "root", artifact("shell-drag.png")}, .env = env()});
  }
  (*probe)->signalGroup(SIGTERM);
  (*probe)->wait();
  ASSERT_TRUE(loaded) << output;
  ASSERT_FALSE(window.empty());
}

TEST_F(ShellWindow, HeadlessBridgeServesTheSamePageToABrowser) {
  std::vector<std::string> storage;
  std::vector<shell::Asset> assets;
  for (const char* name : {"index.html", "page.js", "page.css"}) {
    auto content = base::readFile(base::joinPath(kPage, name));
    ASSERT_TRUE(content);
    storage.push_back(*content);
  }
  assets.push_back({"/index.html", "text/html; charset=utf-8", storage[0]});
  assets.push_back({"/page.js", "text/javascript; charset=utf-8", storage[1]});
  assets.push_back({"/page.css", "text/css; charset=utf-8", storage[2]});

  std::string shot = artifact("shell-headless.png");
  std::mutex mu;
  std::string report;
  std::atomic<shell::Context*> ctx{nullptr};
  std::vector<shell::Binding> bindings = {
      {"Greet", [](const base::Json& args) -> base::Result<base::Json> {
         return base::Json("Hello, " + args.at(0).get<std::string>() + "!");
       }},
      {"Fail", [](const base::Json&) -> base::Result<base::Json> {
         return base::fail(base::Error("cannot do it: disk on fire"));
       }},
      {"Ping", [&](const base::Json& args) -> base::Result<base::Json> {
         ctx.load()->emit("pong", base::Json{{"n", args.at(0)}});
         return base::Json(nullptr);
       }},
      {"Report", [&](const base::Json& args) -> base::Result<base::Json> {
         std::lock_guard lock(mu);
         report = args.at(0).get<std::string>();
         base::runner().run({.program = "import", .args = {"-window", "root", shot}, .env = env()});
         ctx.load()->quit();
         return base::Json(nullptr);
       }},
  };
  shell::Hooks hooks;
  hooks.startup = [&](shell::Context& c) { ctx = &c; };
  shelltest::HeadlessRun run({}, bindings, hooks, assets);
  ASSERT_FALSE(run.token().empty());

  auto browser = base::runner().start({.program = probePath(), .args = {"browse", run.firstLine()}, .env = env()},
                                      {.stdio = base::Stdio::Null});
  ASSERT_TRUE(browser) << browser.error().message();
  bool reported = base::pollUntil([&] { return run.done(); }, 60s, 20ms);
  (*browser)->signalGroup(SIGTERM);
  (*browser)->wait();
  ASSERT_TRUE(reported);
  EXPECT_TRUE(run.stop());
  std::lock_guard lock(mu);
  EXPECT_EQ(report, kExpectedReport);  // the token left the address bar too: hash=none
}

TEST_F(ShellWindow, EmbeddedFrontEndPollsTheStartupStatus) {
  std::string shot = artifact("shell-embedded.png");
  auto r = base::runner().run({.program = probePath(), .args = {"embedded", shot}, .env = env(), .timeout = 60s});
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_TRUE(base::contains(r.output, "CALL GetAppInfo\n")) << r.output;
  EXPECT_GE(base::split(r.output, "CALL GetBootstrapStatus\n").size() - 1, 3u) << r.output;
  EXPECT_TRUE(base::exists(shot));
  // The page's own dark background: the React build's (#0b0b0b) when the build embedded it,
  // else the placeholder's.
  bool reactBuild = base::exists(KELVO_SOURCE_DIR "/frontend/dist/index.html");
  EXPECT_EQ(pixel(shot, 900, 600), reactBuild ? "gray(11)" : "srgb(10,16,22)");
}

}  // namespace
