#include <gtest/gtest.h>

#include "base/env.h"
#include "base/strings.h"
#include "config/settings.h"

namespace {

const char* const kOverrideVariables[] = {
    "PANEL_API_BASE",     "REGISTER_URL",      "KELVOTURN_CONFIG_URL", "KELVOTURN_BEARER",
    "DESKTOP_UPDATE_URL", "FREETURN_VERSION",  "FREETURN_BASE_URL",    "ROUTES_BASE_URL",
    "FREETURN_CLIENT_SHA256", "DESKTOP_UPDATE_BEARER"};

// Every test starts from the build's values with no override in the environment and
// leaves both as it found them.
class Settings : public ::testing::Test {
 protected:
  Settings() {
    for (const char* v : kOverrideVariables) env.unset(v);
  }
  void initFromBuild() {
    namespace b = config::build;
    config::InitBuildVars(b::KelvoTurnBearer, b::PanelAPIBase, b::RegisterURL, b::KelvoTurnConfigURL,
                          b::FreeTurnVersion, b::DesktopUpdateURL);
    config::InitDesktopUpdateBearer(b::DesktopUpdateBearer);
  }
  base::ScopedEnv env;
  config::ScopedSettings saved;
};

TEST_F(Settings, WithoutEnvironmentEverySettingKeepsItsBuildValue) {
  initFromBuild();
  namespace b = config::build;
  EXPECT_EQ(config::KelvoTurnBearer, b::KelvoTurnBearer);
  EXPECT_EQ(config::PanelAPIBase, b::PanelAPIBase);
  EXPECT_EQ(config::RegisterURL, b::RegisterURL);
  EXPECT_EQ(config::KelvoTurnConfigURL, b::KelvoTurnConfigURL);
  EXPECT_EQ(config::FreeTurnVersion, b::FreeTurnVersion);
  EXPECT_EQ(config::FreeTurnBaseURL, b::FreeTurnBaseURL);
  EXPECT_EQ(config::RoutesBaseURL, b::RoutesBaseURL);
  EXPECT_EQ(config::FreeTurnClientSHA256, b::FreeTurnClientSHA256);
  EXPECT_EQ(config::DesktopUpdateURL(), b::DesktopUpdateURL);
  EXPECT_EQ(b::FreeTurnVersion, "v1.8.0");
  EXPECT_EQ(config::UpdatePublicKey, base::trimSpace(b::UpdatePublicKey));
}

// Whoever starts the program must not swap the key that update manifests are checked with.
TEST_F(Settings, TheUpdatePublicKeyHasNoEnvironmentOverride) {
  initFromBuild();
  env.set("UPDATE_PUBLIC_KEY", "ZiSlnAk260yo7ilynBZBYIPZcyEZ/ucMXvByQ6hyxHY=")
      .set("KELVO_UPDATE_PUBLIC_KEY", "ZiSlnAk260yo7ilynBZBYIPZcyEZ/ucMXvByQ6hyxHY=");
  config::applyEnvOverrides();
  EXPECT_EQ(config::UpdatePublicKey, base::trimSpace(config::build::UpdatePublicKey));
}

TEST_F(Settings, EnvironmentOverridesAndHowEachValueIsTreated) {
  struct Case {
    const char* variable;
    const char* value;
    std::string* setting;
    const char* stored;
  };
  const Case cases[] = {
      {"PANEL_API_BASE", "https://panel.test///", &config::PanelAPIBase, "https://panel.test"},
      {"REGISTER_URL", " https://panel.test/join/ ", &config::RegisterURL, " https://panel.test/join/ "},
      {"KELVOTURN_CONFIG_URL", "https://cfg.test/c/", &config::KelvoTurnConfigURL, "https://cfg.test/c/"},
      {"KELVOTURN_BEARER", " tok ", &config::KelvoTurnBearer, " tok "},
      {"FREETURN_VERSION", "v9.9.9", &config::FreeTurnVersion, "v9.9.9"},
      {"FREETURN_BASE_URL", "https://dl.test/rel//", &config::FreeTurnBaseURL, "https://dl.test/rel"},
      {"ROUTES_BASE_URL", "https://dl.test/raw/", &config::RoutesBaseURL, "https://dl.test/raw"},
      {"FREETURN_CLIENT_SHA256", "  abcdef\n", &config::FreeTurnClientSHA256, "abcdef"},
  };
  for (const auto& c : cases) {
    config::ScopedSettings restore;
    base::ScopedEnv one;
    one.set(c.variable, c.value);
    initFromBuild();
    EXPECT_EQ(*c.setting, c.stored) << c.variable;
  }
  // An empty variable is no override.
  env.set("PANEL_API_BASE", "");
  config::InitBuildVars("", "https://link.test/", "", "", "", "");
  EXPECT_EQ(config::PanelAPIBase, "https://link.test");
}

TEST_F(Settings, LinkTimeValuesReplaceOnlyWhenNonEmptyAndEnvironmentWins) {
  config::InitBuildVars("bearer-26", "https://link.test//", "", " ", "v2.0.0", "");
  EXPECT_EQ(config::KelvoTurnBearer, "bearer-26");
  EXPECT_EQ(config::PanelAPIBase, "https://link.test");
  EXPECT_EQ(config::RegisterURL, config::build::RegisterURL);  // empty: shipped default stays
  EXPECT_EQ(config::KelvoTurnConfigURL, " ");                  // white space is content
  EXPECT_EQ(config::FreeTurnVersion, "v2.0.0");

  env.set("FREETURN_VERSION", "v3.0.0").set("KELVOTURN_BEARER", "from-env");
  config::InitBuildVars("bearer-26", "", "", "", "v2.0.0", "");
  EXPECT_EQ(config::FreeTurnVersion, "v3.0.0");
  EXPECT_EQ(config::KelvoTurnBearer, "from-env");
}

TEST_F(Settings, DesktopUpdateURLFollowsThePanelForOldOrBlankValues) {
  struct Case {
    const char* stored;
    const char* want;
  };
  const Case cases[] = {
      {"https://old.test/api/kelvo-turn/update", "https://panel.test/api/kelvo-turn/desktop-update"},
      {"https://old.test/api/kelvo-turn/update//", "https://panel.test/api/kelvo-turn/desktop-update"},
      {"  https://upd.test/feed/  ", "https://upd.test/feed/"},
      {"https://upd.test/api/kelvo-turn/update-v2", "https://upd.test/api/kelvo-turn/update-v2"},
      {"   ", "https://panel.test/api/kelvo-turn/desktop-update"},
  };
  for (const auto& c : cases) {
    config::InitBuildVars("", "https://panel.test/", "", "", "", c.stored);
    EXPECT_EQ(config::DesktopUpdateURL(), c.want) << '"' << c.stored << '"';
  }
  // The environment override goes through the same derivation, read at start.
  env.set("DESKTOP_UPDATE_URL", "https://env.test/api/kelvo-turn/update/");
  config::InitBuildVars("", "", "", "", "", "");
  EXPECT_EQ(config::DesktopUpdateURL(), "https://panel.test/api/kelvo-turn/desktop-update");
}

TEST_F(Settings, DesktopUpdateBearerIsDerivedOnEveryCall) {
  config::InitDesktopUpdateBearer("  stored-token-19ch  ");
  EXPECT_EQ(config::DesktopUpdateBearer(), "stored-token-19ch");
  config::InitDesktopUpdateBearer("   ");  // blank keeps the stored token
  EXPECT_EQ(config::DesktopUpdateBearer(), "stored-token-19ch");

  env.set("DESKTOP_UPDATE_BEARER", "    ");  // only spaces: ignored
  EXPECT_EQ(config::DesktopUpdateBearer(), "stored-token-19ch");
  env.set("DESKTOP_UPDATE_BEARER", " env-token ");  // read at every call, after start
  EXPECT_EQ(config::DesktopUpdateBearer(), "env-token");
}

}  // namespace
