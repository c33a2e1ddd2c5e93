#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "app/app.h"
#include "app/app_access.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "support/recording_context.h"
#include "update/check.h"
#include "update/fixture.h"


namespace {

using base::Json;

using testsupport::RecordingContext;

// The App's update methods through the bridge, against the stand-in endpoint.
class AppUpdates : public testsupport::UpdateServer {
 protected:
  // The base SetUp runs first because it provides updates and op.
  void SetUp() override {
    UpdateServer::SetUp();
    app = app::NewApp();
    // std::map::emplace keeps the first method when two bindings share a name.
    for (auto& b : app->bindings()) methods.emplace(b.name, b.method);
    updates->setFile("Kelvo.dmg", "the new build");
    // Other.dmg is served too, so fetching the wrong address would succeed and show up in the
    // listing and request counts.
    updates->setFile("Other.dmg", "not what the endpoint publishes");
  }
  base::Result<Json> call(const std::string& name, const Json& args = Json::array()) {
    // at() throws for an unknown name, failing the test; calls without arguments pass an empty
    // JSON array.
    return methods.at(name)(args);
  }

  std::unique_ptr<app::App> app;
  std::map<std::string, shell::Method> methods;
};

TEST_F(AppUpdates, CheckForUpdatesReturnsTheCheckRecord) {
  updates->setManifest("1.2.0", {{"darwin-amd64", fileURL("Kelvo.dmg")}});
  auto r = call("CheckForUpdates");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Json{{"current", "1.1.0"},
                      {"remote", "1.2.0"},
                      {"update_available", true},
                      {"download_url", fileURL("Kelvo.dmg")},
                      {"platform_key", "darwin-amd64"},
                      {"message", "A newer version is available"}}));
  // Changing the bearer the endpoint expects makes the App's token refused.
  updates->setBearer("rotated");
  auto failed = call("CheckForUpdates");
  ASSERT_TRUE(failed);  // a failed check is a record, never a bridge error
  EXPECT_EQ((*failed)["message"], "Update check unauthorized (check desktop update token)");
}

TEST_F(AppUpdates, DownloadUpdatePrefersTheEndpointsAddress) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> urls;
    std::string requested;
    std::string wantFile;   // in updates/, or
    std::string wantError;  // contained in the bridge error
  };
  // An empty wantFile means the case expects wantError instead. Saved names add the manifest
  // version before the extension, "Kelvo.dmg" becoming "Kelvo-1.2.0.dmg".
  const Case cases[] = {
      {"the endpoint's address wins", {{"darwin-amd64", fileURL("Kelvo.dmg")}}, fileURL("Other.dmg"),
       "Kelvo-1.2.0.dmg", ""},
      {"the page's address on the update server", {}, fileURL("Other.dmg"), "Other-1.2.0.dmg", ""},
      {"the page's address elsewhere", {}, "http://downloads.example/Other.dmg", "", "is not on the update server"},
      {"no address at all", {}, "", "", "no download URL for this platform"},
  };
  // Summed over the cases, Other.dmg may be fetched only once, in the case that allows the page's
  // address.
  std::size_t otherFetched = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The download directory and request log are reset so the listing and counts belong to this
    // case.
    std::filesystem::remove_all(updatesDir());
    op.clearRequests();
    updates->setManifest("1.2.0", c.urls);
    auto r = call("DownloadUpdate", Json::array({c.requested}));
    EXPECT_EQ(op.requestsTo(standin::Updates::kPath).size(), 1u);  // a fresh check every time
    otherFetched += op.requestsTo("/updates/Other.dmg").size();
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ((*r)["path"], updatesFile(c.wantFile));
      EXPECT_EQ((*r)["message"], "Downloaded. Replace the app with this file and restart.");
      EXPECT_EQ(updatesListing(), std::vector<std::string>{c.wantFile});
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::contains(r.error().message(), c.wantError)) << r.error().message();
      EXPECT_TRUE(updatesListing().empty());
    }
  }
  EXPECT_EQ(otherFetched, 1u);  // only where the page's address was allowed
}

// The digest the fresh check brings decides whether the file lands.
TEST_F(AppUpdates, DownloadUpdateChecksTheManifestsDigest) {
  updates->setManifest("1.2.0", {{"darwin-amd64", fileURL("Kelvo.dmg")}});
  // The manifest's digest is of a different text; the refusal names the digest of the file
  // actually received.
  updates->setDigests({{"darwin-amd64", base::sha256Hex("not the new build")}});
  auto refused = call("DownloadUpdate", Json::array({""}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::contains(refused.error().message(), "SHA-256 " + base::sha256Hex("the new build")))
      << refused.error().message();
  // A refused download leaves nothing in the updates directory.
  EXPECT_TRUE(updatesListing().empty());

  updates->setDigests({{"darwin-amd64", base::sha256Hex("the new build")}});
  auto r = call("DownloadUpdate", Json::array({""}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(base::readFile(updatesFile("Kelvo-1.2.0.dmg")).value_or(""), "the new build");
}

TEST_F(AppUpdates, DownloadUpdateReportsItsProgressToThePage) {
  RecordingContext ctx;
  app::AppTestAccess::setContext(*app, &ctx);
  // 700 KiB makes the download big enough to be reported more than once.
  const std::string build(700 * 1024, 'b');
  updates->setFile("Kelvo.dmg", build);
  updates->setManifest("1.2.0", {{"darwin-amd64", fileURL("Kelvo.dmg")}});
  auto r = call("DownloadUpdate", Json::array({""}));
  ASSERT_TRUE(r) << r.error().message();
  auto progress = ctx.named("update-progress");
  ASSERT_FALSE(progress.empty());
  std::size_t before = 0;
  for (const auto& p : progress) {
    EXPECT_EQ(p["total"], build.size());
    // done never goes down from one event to the next.
    EXPECT_GE(p["done"].get<std::size_t>(), before);
    before = p["done"].get<std::size_t>();
  }
  // The last word is the whole file, however the events were spaced.
  EXPECT_EQ(progress.back(), (Json{{"done", build.size()}, {"total", build.size()}}));
  // The context is detached before ctx is destroyed at the end of the test.
  app::AppTestAccess::setContext(*app, nullptr);
}

TEST_F(AppUpdates, DownloadUpdateAfterAFailedCheckReportsTheCheck) {
  updates->setAnswer(500, "maintenance");
  auto r = call("DownloadUpdate", Json::array({""}));
  ASSERT_FALSE(r);
  // The failed check's error passes through unchanged as the download's error.
  EXPECT_EQ(r.error().message(), "desktop-update HTTP 500: maintenance");
}

TEST_F(AppUpdates, TheQuietCheckEmitsOnlyAnAvailableUpdate) {
  RecordingContext ctx;
  app::AppTestAccess::setContext(*app, &ctx);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool wantEvent;
  };
  const Case cases[] = {
      {"up to date", [&] { updates->setManifest("1.1.0", {{"darwin-amd64", fileURL("Kelvo.dmg")}}); }, false},
      {"check failed", [&] { updates->setAnswer(503, "busy"); }, false},
      {"newer, without an address for us", [&] { updates->setManifest("1.2.0", {{"linux-amd64", "x"}}); }, true},
      {"newer", [&] { updates->setManifest("1.3.0", {{"darwin-amd64", fileURL("Kelvo.dmg")}}); }, true},
  };
  // ctx is never cleared, so want counts the events expected so far across the cases.
  std::size_t want = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Any scripted failure left by an earlier case is dropped before arranging this one.
    updates->clearAnswer();
    c.arrange();
    app::AppTestAccess::quietUpdateCheck(*app);
    want += c.wantEvent ? 1 : 0;
    auto events = ctx.all();
    ASSERT_EQ(events.size(), want);
    if (c.wantEvent) {
      EXPECT_EQ(events.back().first, "update-available");
      // The event data equals the record that a fresh update::Check() makes against the same
      // manifest.
      EXPECT_EQ(events.back().second, update::toJson(update::Check()));
    }
  }
  // Before the shell hands over its context nothing is emitted, and nothing fails.
  app::AppTestAccess::setContext(*app, nullptr);
  // With no context set, the quiet check must neither emit nor fail.
  app::AppTestAccess::quietUpdateCheck(*app);
  EXPECT_EQ(ctx.all().size(), want);
  // The fixture's token must not appear in anything logged during these checks.
  EXPECT_FALSE(logs.anyContains(kToken));
}

}  // namespace
