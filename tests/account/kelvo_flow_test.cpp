// One whole account flow through the real program's headless bridge: sign in, list keys,
// restart, restore the session with the panel gone, sign out, and nothing of the session
// is left on disk or in the credential store.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/runner.h"
#include "operator/panel.h"
#include "operator/relay_config.h"
#include "session/credential_store.h"
#include "support/keyring_fixture.h"
#include "support/kelvo_process.h"

namespace {

using base::Json;

std::string storedToken() {
  return testsupport::lookupSecret(session::kCredentialService, session::kCredentialAccount);
}

// Collects the name of each key in a JSON key array. Anything that is not an array, such as a null
// list, gives no names.
std::vector<std::string> keyNames(const Json& keys) {
  std::vector<std::string> out;
  if (keys.is_array()) {
    for (const auto& k : keys) out.push_back(k.value("name", ""));
  }
  return out;
}

TEST(KelvoAccountFlow, SignInRestartRestoreOfflineSignOut) {
  testsupport::Keyring keyring;
  ASSERT_TRUE(keyring.ok()) << keyring.error();
  base::TempDir home;
  // The working directory is a child of the temporary home, so HOME and KELVOTURN_WORKDIR both
  // point inside one folder that is removed afterwards.
  std::string work = home.file("work");

  standin::Operator op;
  ASSERT_TRUE(op.start());
  standin::PanelAccount alice{.login = "alice", .password = "pw", .token = "tok-alice"};
  // Only the wireguard-turn key is expected back; the openvpn one is filtered out.
  alice.keys = Json::array({{{"id", 1}, {"name", "svc1:home"}, {"service_type", "wireguard-turn"}},
                            {{"id", 2}, {"name", "legacy"}, {"service_type", "openvpn"}}});
  op.module<standin::Panel>("panel")->setAccounts({alice});
  op.module<standin::RelayConfig>("relay-config")
      ->setService("svc1", Json{{"host", "198.51.100.7:3478"}, {"local_listen_address", "127.0.0.1:9000"}});
  // Both processes get the same environment, so the second finds the session and caches left by
  // the first.
  const std::map<std::string, std::string> env = {
      {"HOME", home.path()},
      {"KELVOTURN_WORKDIR", work},
      {"PANEL_API_BASE", op.baseURL()},
      {"KELVOTURN_CONFIG_URL", op.baseURL() + standin::RelayConfig::kPath},
      {"KELVOTURN_BEARER", standin::RelayConfig::kDefaultBearer},
  };
  const std::vector<std::string> wanted{"svc1:home"};

  {
    // The first process lives only in this block and is killed, not logged out, so its session is
    // left for the restart.
    testsupport::KelvoProcess kelvo(env);
    ASSERT_TRUE(kelvo.serving()) << kelvo.log();
    auto [status, login] = kelvo.call("Login", Json::array({" alice ", "pw"}));
    ASSERT_EQ(status, 200);
    ASSERT_TRUE(login.contains("result")) << login.dump();
    EXPECT_EQ(login["result"]["token"], "tok-alice");
    // The reported login is the typed one without its surrounding spaces.
    EXPECT_EQ(login["result"]["login"], "alice");
    EXPECT_EQ(keyNames(login["result"]["keys"]), wanted);
    EXPECT_EQ(login["result"]["offline"], false);

    auto listed = kelvo.call("ListKeys").second;
    EXPECT_EQ(keyNames(listed["result"]), wanted) << listed.dump();
    auto status2 = kelvo.call("ListKeysStatus").second["result"];
    EXPECT_EQ(status2["from_cache"], false);

    EXPECT_EQ(storedToken(), "tok-alice");
    auto file = base::readFile(work + "/session.json");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->find("tok-alice"), std::string::npos) << "the token never lands in a file";
    kelvo.kill();
  }

  op.stop();  // the panel is gone for the rest of the flow
  testsupport::KelvoProcess kelvo(env);
  ASSERT_TRUE(kelvo.serving()) << kelvo.log();
  // With the panel gone, the restore falls back to the stored token and the cached keys.
  auto restored = kelvo.call("RestoreSession").second;
  ASSERT_TRUE(restored.contains("result")) << restored.dump();
  EXPECT_EQ(restored["result"]["token"], "tok-alice");
  EXPECT_EQ(restored["result"]["restored"], true);
  EXPECT_EQ(restored["result"]["from_cache"], true);
  EXPECT_EQ(restored["result"]["offline"], true);
  EXPECT_EQ(keyNames(restored["result"]["keys"]), wanted);
  auto offline = kelvo.call("ListKeysStatus").second["result"];
  EXPECT_EQ(offline["offline"], true) << offline.dump();

  // Logout returns a null result. Afterwards the session file, the key cache and the stored token
  // are all gone.
  EXPECT_EQ(kelvo.call("Logout").second, (Json{{"result", nullptr}}));
  EXPECT_FALSE(base::exists(work + "/session.json"));
  EXPECT_FALSE(base::exists(work + "/cache/keys.json"));
  EXPECT_EQ(storedToken(), "<none>");
  EXPECT_EQ(kelvo.call("RestoreSession").second, (Json{{"result", nullptr}}));
  // With the panel gone and no saved session, sign-in has nothing to fall back on and gives the
  // offline message.
  auto signIn = kelvo.call("Login", Json::array({"alice", "pw"})).second;
  EXPECT_EQ(signIn, (Json{{"error", "No connection to the server. Check your network, or use a previously saved session."}}));
}

}  // namespace
