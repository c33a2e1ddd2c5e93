#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/runner.h"
#include "config/settings.h"
#include "operator/desktop_meta.h"
#include "operator/panel.h"
#include "prefs/prefs.h"
#include "support/fake_runner.h"
#include "telemetry/telemetry.h"

using namespace std::chrono_literals;

namespace {

// Members are built in declared order and destroyed in reverse, so op is stopped before the runner
// scope, environment and settings scope end.
class DesktopMeta : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(op.start());
    op.module<standin::Panel>("panel")->setAccounts({{.login = "alice", .password = "pw", .token = "tok-alice"}});
    meta = op.module<standin::DesktopMeta>("desktop-meta");
    meta->setBuildToken("build-token");
    // The tests expect single-slash targets such as "/api/desktop-meta", so the trailing slash
    // here checks the URL join.
    config::PanelAPIBase = op.baseURL() + "/";  // a trailing slash must not double
    config::KelvoTurnBearer = "build-token";
    env.set("KELVOTURN_WORKDIR", work.path());
    // Only sw_vers succeeds; every other program exits 127. Its output " 14.4.1\n" must come out
    // as "14.4.1", so the version is trimmed.
    fake.handler = [](const base::Command& c) {
      return c.program == "sw_vers" ? base::FakeRunner::success(" 14.4.1\n") : base::FakeRunner::failure(127);
    };
  }

  config::ScopedSettings settings;
  base::ScopedEnv env;
  base::TempDir work;
  base::FakeRunner fake;
  base::ScopedRunner runnerScope{fake};
  standin::Operator op;
  standin::DesktopMeta* meta = nullptr;
};

TEST_F(DesktopMeta, NotSignedInPostsOnceWithTheBuildToken) {
  // An empty login and token mean not signed in, which selects the build endpoint.
  ASSERT_TRUE(telemetry::Send("", ""));
  auto all = op.requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].target, "/api/desktop-meta");
  EXPECT_EQ(all[0].headers["authorization"], "Bearer build-token");
  EXPECT_EQ(all[0].headers["content-type"], "application/json");
  EXPECT_EQ(all[0].headers["accept"], "application/json");
  EXPECT_EQ(all[0].headers["user-agent"], "Kelvo-Vodo-Desktop/1.1.0 (darwin; amd64)");
  EXPECT_EQ(all[0].headers["x-client-app"], "desktop");
  auto record = base::parseJson(all[0].body);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->contains("login"));
  std::vector<std::string> keys;
  // items() yields keys in the body's order, so this checks the field order as well as the set,
  // and that login is absent.
  for (auto& [k, v] : record->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_kind", "os", "arch", "os_version", "app_version",
                                            "wireguard_mode", "timestamp"}));
  EXPECT_EQ((*record)["client_kind"], "kelvo-turn-desktop");
  EXPECT_EQ((*record)["os_version"], "14.4.1");
  EXPECT_EQ(meta->accepted().size(), 1u);
}

TEST_F(DesktopMeta, SignedInPostsOnceWithTheUserToken) {
  // The login is sent trimmed, " alice " becoming "alice".
  ASSERT_TRUE(telemetry::Send(" alice ", "tok-alice"));
  auto all = op.requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].target, "/api/client/desktop-meta");
  EXPECT_EQ(all[0].headers["authorization"], "Bearer tok-alice");
  EXPECT_EQ((*base::parseJson(all[0].body))["login"], "alice");
}

TEST_F(DesktopMeta, AFailedUserPostFallsBackToTheBuildEndpointWithTheSameBody) {
  // Two ways the user post fails: a scripted 404, and no fault with a token the panel does not
  // know. Either must give exactly two requests with equal bodies.
  struct Case {
    const char* name;
    std::string token;
    std::optional<standin::ScriptedAnswer> fault;
  } cases[] = {
      {"user endpoint 404", "tok-alice", standin::ScriptedAnswer{404, R"({"error":"not found"})"}},
      {"token refused", "expired-token", std::nullopt},
  };
  for (const auto& c : cases) {
    // Requests are cleared per case so indexes 0 and 1 belong to this case.
    op.clearRequests();
    meta->setFault("user", c.fault);
    ASSERT_TRUE(telemetry::Send("alice", c.token)) << c.name;
    auto all = op.requests();
    ASSERT_EQ(all.size(), 2u) << c.name;
    EXPECT_EQ(all[0].target, "/api/client/desktop-meta") << c.name;
    EXPECT_EQ(all[1].target, "/api/desktop-meta") << c.name;
    EXPECT_EQ(all[1].headers["authorization"], "Bearer build-token") << c.name;
    EXPECT_EQ(all[1].body, all[0].body) << c.name;
  }

  // With both endpoints failing, Send returns the build endpoint's status and body.
  meta->setFault("build", standin::ScriptedAnswer{500, "boom"});
  auto both = telemetry::Send("alice", "expired-token");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "desktop-meta HTTP 500: boom");

  op.stop();
  EXPECT_FALSE(telemetry::Send("alice", "tok-alice"));
}

TEST(DesktopMetaRecord, OptionalFieldsFollowWhatCanBeLearnt) {
  base::FakeClock clock;
  base::ScopedClock clockScope(clock);
  base::TempDir work;
  base::FakeRunner fake;
  base::ScopedRunner runnerScope(fake);

  fake.handler = [](const base::Command&) { return base::FakeRunner::failure(127, "sw_vers: not found"); };
  // The prefs file is cut-off JSON, so no wireguard_mode is learnt; the login "  " is blank, so no
  // login field either.
  ASSERT_TRUE(base::writeFileAtomic(work.file("prefs.json"), "{\"wireguard_mode\": ", base::kPublicFile));
  prefs::Store corrupt([&]() -> base::Result<std::string> { return work.path(); });
  base::Json bare = telemetry::toJson(telemetry::Build("  ", corrupt));
  EXPECT_FALSE(bare.contains("os_version"));
  EXPECT_FALSE(bare.contains("wireguard_mode"));
  EXPECT_FALSE(bare.contains("login"));
  EXPECT_EQ(bare["timestamp"], base::formatRFC3339(clock.now()));
  // 20 characters is an RFC 3339 time in whole seconds ending in "Z", with no fraction.
  EXPECT_EQ(bare["timestamp"].get<std::string>().size(), 20u);  // whole seconds, "Z"
  // sw_vers is run exactly once, with -productVersion.
  EXPECT_EQ(fake.vectors(), (std::vector<std::vector<std::string>>{{"sw_vers", "-productVersion"}}));

  fake.handler = [](const base::Command&) { return base::FakeRunner::success("15.1\n"); };
  ASSERT_TRUE(base::writeFileAtomic(work.file("prefs.json"), R"({"wireguard_mode": "external"})", base::kPublicFile));
  prefs::Store good([&]() -> base::Result<std::string> { return work.path(); });
  base::Json full = telemetry::toJson(telemetry::Build(" bob ", good));
  EXPECT_EQ(full["os_version"], "15.1");
  EXPECT_EQ(full["wireguard_mode"], "external");
  EXPECT_EQ(full["login"], "bob");
  EXPECT_EQ(full["app_version"], "1.1.0");
}

// The version is what sw_vers prints on standard output; a warning on standard error is
// not part of it.
TEST(DesktopMetaRecord, TheVersionIsStandardOutputAlone) {
  // No fake runner is in scope here, so the sw_vers script written below is the one actually run,
  // found through KELVO_MACOS_TOOLS.
  base::TempDir tools, work;
  ASSERT_TRUE(base::writeFileAtomic(tools.file("sw_vers"),
                                    "#!/bin/sh\necho 'sw_vers: warning: could not read SystemVersion.plist' >&2\n"
                                    "echo ' 14.5 '\necho 'late warning' >&2\n",
                                    0755));
  base::ScopedEnv env;
  env.set("KELVO_MACOS_TOOLS", tools.path());
  prefs::Store store([&]() -> base::Result<std::string> { return work.path(); });
  // Only " 14.5 " from standard output counts, trimmed; both warnings went to standard error.
  EXPECT_EQ(telemetry::toJson(telemetry::Build("bob", store))["os_version"], "14.5");

  ASSERT_TRUE(base::writeFileAtomic(tools.file("sw_vers"), "#!/bin/sh\necho 'no version here' >&2\n", 0755));
  // A tool that prints nothing on standard output leaves os_version out.
  EXPECT_FALSE(telemetry::toJson(telemetry::Build("bob", store)).contains("os_version"));
}

TEST(DesktopMetaHeartbeat, SendsAtOnceThenEveryThirtyMinutesUntilStopped) {
  base::FakeClock clock(false);
  base::ScopedClock clockScope(clock);
  std::atomic<int> sends{0};
  // Spins for at most ten million yields until the loop blocks in the clock's sleep; true only
  // with exactly one sleeper.
  auto waitForSleeper = [&] {
    for (int i = 0; i < 10'000'000 && clock.sleepers() == 0; ++i) std::this_thread::yield();
    return clock.sleepers() == 1;
  };
  std::jthread loop([&](std::stop_token stop) { telemetry::heartbeatLoop([&] { ++sends; }, stop); });
  ASSERT_TRUE(waitForSleeper());
  // The first send happens before the first sleep.
  EXPECT_EQ(sends, 1);
  // 29 minutes is short of the period, so the loop sleeps again without sending.
  clock.advance(29min);
  ASSERT_TRUE(waitForSleeper());
  EXPECT_EQ(sends, 1);
  // The thirtieth minute completes the period; the spin waits for the second send to land.
  clock.advance(1min);
  for (int i = 0; i < 10'000'000 && sends < 2; ++i) std::this_thread::yield();
  ASSERT_TRUE(waitForSleeper());
  EXPECT_EQ(sends, 2);
  // The stop request ends the sleep and the loop with no further send.
  loop.request_stop();
  loop.join();
  EXPECT_EQ(sends, 2);
}

}  // namespace
