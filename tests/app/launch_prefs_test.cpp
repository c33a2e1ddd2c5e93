// The two launch-settings bridge methods, called through their bindings as the front end
// calls them.
#include <gtest/gtest.h>

#include <map>

#include "app/app.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "prefs/prefs.h"
#include "shell/shell.h"

namespace {

// All members, app included, are constructed before the constructor body runs, so
// KELVOTURN_WORKDIR is set after NewApp(). The test still finds prefs.json under dir once it
// saves.
class LaunchPrefsBridge : public ::testing::Test {
 protected:
  LaunchPrefsBridge() {
    env.set("KELVOTURN_WORKDIR", dir.path());
    // Bindings are indexed by name so that call() can reach a method the way the front end does.
    // map::at throws on a name that no binding has.
    for (auto& b : app->bindings()) methods.emplace(b.name, b.method);
  }
  // Both methods under test take no arguments, so each call passes an empty JSON array.
  base::Result<base::Json> call(const std::string& name) { return methods.at(name)(base::Json::array()); }

  base::TempDir dir;
  base::ScopedEnv env;
  std::unique_ptr<app::App> app = app::NewApp();
  std::map<std::string, shell::Method> methods;
};

// Theme and Lang differ from the defaults along with all six launch fields. After a reset, only
// the launch fields return to their defaults, and the test checks this both in the returned JSON
// and in the saved file.
TEST_F(LaunchPrefsBridge, ResetRestoresTheSixLaunchFieldsOnlyAndSaves) {
  prefs::Prefs custom = prefs::Defaults();
  custom.Theme = "light";
  custom.Lang = "en";
  custom.FTLaunchTemplate = "{client} -x";
  custom.FTDisablePipeRoutes = true;
  custom.FTRoutesPath = "/opt/r.sh";
  custom.FTWorkDir = "/tmp";
  custom.FTShellMode = "sh";
  custom.FTExtraEnv = "A=1";
  ASSERT_TRUE(prefs::Save(custom));

  auto got = call("ResetFreeTurnLaunchPrefs");
  ASSERT_TRUE(got) << got.error().message();
  prefs::Prefs want = prefs::Defaults();
  want.Theme = "light";
  want.Lang = "en";
  EXPECT_EQ(*got, prefs::toJson(want));
  auto file = base::readFile(dir.file("prefs.json"));
  ASSERT_TRUE(file);
  auto saved = base::parseJson(*file);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["ft_launch_template"], std::string(prefs::kDefaultLaunchTemplate));
  EXPECT_EQ((*saved)["ft_shell_mode"], "direct");
  EXPECT_EQ((*saved)["theme"], "light");
}

TEST_F(LaunchPrefsBridge, DefaultsNameEveryLaunchSetting) {
  auto got = call("GetFreeTurnLaunchDefaults");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["ft_launch_template"], std::string(prefs::kDefaultLaunchTemplate));
  EXPECT_EQ((*got)["ft_disable_pipe_routes"], false);
  EXPECT_EQ((*got)["ft_shell_mode"], "direct");
  EXPECT_EQ((*got)["placeholders"],
            "{client} {listen} {peer} {link} {obf} {obf_key} {threads}/{n} {transport} {mode} {routes} {workdir}");
  // Six launch settings plus the "placeholders" help string make seven keys, so an extra or
  // missing key fails here.
  EXPECT_EQ(got->size(), 7u);
}

}  // namespace
