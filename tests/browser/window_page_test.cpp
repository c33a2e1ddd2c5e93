// The real program's window (GTK 3 + WebKitGTK under a private Xvfb) with the built page:
// it reaches the sign-in screen, whose form works from the keyboard. Every operator
// address is a closed loopback port and the search path is empty, so nothing here leaves
// the machine or runs a network tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "base/clock.h"
#include "base/files.h"
#include "base/runner.h"
#include "base/strings.h"
#include "shell/program.h"
#include "shell/trusted_copy.h"
#include "shell/xvfb.h"

namespace {

using namespace std::chrono_literals;

using shelltest::Program;

TEST(WindowPage, ReachesTheSignInScreenAndSignsInFromTheKeyboard) {
  const std::string kelvoPath = KELVO_BINARY_DIR "/kelvo";
  if (!base::exists(kelvoPath)) GTEST_SKIP() << kelvoPath << " is not built";
  if (!base::exists(KELVO_SOURCE_DIR "/frontend/dist/index.html")) GTEST_SKIP() << "frontend/dist is not built";
  if (!base::lookPath("xdotool") || !base::lookPath("import")) GTEST_SKIP() << "xdotool or ImageMagick missing";
  shelltest::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  base::TempDir data;
  ASSERT_TRUE(base::mkdirAll(data.file("empty-path")));

  std::vector<std::string> env;
  for (const auto& kv : xvfb.environment(data.path())) {
    if (!base::hasPrefix(kv, "PATH=") && !base::hasPrefix(kv, "KELVO_MACOS_TOOLS=")) env.push_back(kv);
  }
  const std::string closed = "http://127.0.0.1:1";
  for (std::string kv : {"PATH=" + data.file("empty-path"), "PANEL_API_BASE=" + closed,
                         "KELVOTURN_CONFIG_URL=" + closed + "/config", "FREETURN_BASE_URL=" + closed,
                         "ROUTES_BASE_URL=" + closed, "DESKTOP_UPDATE_URL=" + closed + "/update",
                         "KELVOTURN_WORKDIR=" + data.file("work"), std::string("KELVOTURN_SKIP_ELEVATION=1"),
                         std::string("KELVO_BRIDGE_TRACE=1")}) {
    env.push_back(kv);
  }

  // The window module loads only from a folder root trusts, wherever the build lies.
  shelltest::TrustedCopy copy(kelvoPath);
  ASSERT_TRUE(copy.ok()) << copy.error();
  Program kelvo(copy.program(), {}, env);
  ASSERT_TRUE(kelvo.started()) << kelvo.read();
  // The page asks for the saved session once the start-up has settled; without one it
  // shows the sign-in form.
  ASSERT_TRUE(kelvo.waitFor("shell: bridge call RestoreSession:", 120s)) << kelvo.read();
  ASSERT_TRUE(kelvo.waitFor("shell: bridge call GetClientPrefs: ok", 10s)) << kelvo.read();

  auto xenv = xvfb.environment(data.path());
  auto search = base::runner().run(
      {.program = "xdotool", .args = {"search", "--name", "^Kelvo Zizo Dadevod$"}, .env = xenv, .timeout = 10s});
  ASSERT_TRUE(search.ok()) << search.output;
  std::string window = base::trimSpace(base::splitLines(search.output).front());
  std::string dir = KELVO_BINARY_DIR "/artifacts";
  ASSERT_TRUE(base::mkdirAll(dir));
  // The form needs a moment to paint after the restore answered.
  base::clock().sleepFor(1500ms);
  auto shot = base::runner().run({.program = "import", .args = {"-window", window, dir + "/kelvo-window-sign-in.png"},
                                  .env = xenv, .timeout = 20s});
  EXPECT_TRUE(shot.ok()) << shot.output;

  // The login field has the focus: type both fields and press Enter, as a person would.
  auto focus = base::runner().run(
      {.program = "xdotool", .args = {"windowfocus", "--sync", window}, .env = xenv, .timeout = 10s});
  ASSERT_TRUE(focus.ok()) << focus.output;
  for (std::vector<std::string> keys : {std::vector<std::string>{"type", "--delay", "30", "demo"},
                                        {"key", "Tab"},
                                        {"type", "--delay", "30", "secret"},
                                        {"key", "Return"}}) {
    auto r = base::runner().run({.program = "xdotool", .args = keys, .env = xenv, .timeout = 20s});
    ASSERT_TRUE(r.ok()) << r.output;
  }
  // The panel is a closed port: the sign-in fails, which the page shows under the button.
  EXPECT_TRUE(kelvo.waitFor("shell: bridge call Login: error", 60s)) << kelvo.read();
  base::clock().sleepFor(1000ms);
  auto after = base::runner().run({.program = "import",
                                   .args = {"-window", window, dir + "/kelvo-window-sign-in-failed.png"},
                                   .env = xenv, .timeout = 20s});
  EXPECT_TRUE(after.ok()) << after.output;
}

}  // namespace
