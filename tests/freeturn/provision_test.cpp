// Provisioning of the free-turn client and the routes script against the operator
// stand-in's downloads over loopback HTTP: stamps, the offline fallback, the digest check
// and downloads that fail or are cut.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <mutex>
#include <regex>

#include "base/clock.h"
#include "base/digest.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/settings.h"
#include "freeturn/provision.h"
#include "freeturn/provision_internal.h"
#include "freeturn/standin_util.h"
#include "operator/downloads.h"

namespace {

using standin::Downloads;

// The working directory is dir itself. RoutesBaseURL carries a trailing slash here, and routesURL
// must still produce a single separator.
class Provision : public ::testing::Test {
 protected:
  Provision() {
    env.set("KELVOTURN_WORKDIR", dir.path()).unset("FREETURN_CLIENT_ASSET");
    EXPECT_TRUE(op.start());
    config::FreeTurnBaseURL = op.baseURL() + Downloads::kClientBasePath;
    config::RoutesBaseURL = op.baseURL() + Downloads::kRoutesBasePath + "/";
    config::FreeTurnVersion = "v1.8.0";
    auto bytes = base::readFile(freeturn_test::standinPath());
    EXPECT_TRUE(bytes);
    // Falls back to empty so the fixture still constructs; the failed read is already recorded by
    // the expectation above.
    client = bytes ? *bytes : "";
    // The expected digest is compared without regard to case.
    config::FreeTurnClientSHA256 = base::toUpperASCII(base::sha256Hex(client));
    downloads()->setClient("v1.8.0", "client-darwin-amd64", client);
    downloads()->setRoutesScript(routes);
  }

  Downloads* downloads() { return op.module<Downloads>("downloads"); }
  std::string clientFile() { return dir.file("client-darwin-amd64"); }
  std::string content(const std::string& path) { return base::readFile(path).value_or("<missing>"); }
  // Uses stat, which follows links, and ignores its result, so a missing path reads as mode 0.
  mode_t modeOf(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  // Filtering by path prefix leaves routes-script requests out of the client counts.
  std::vector<standin::RecordedRequest> clientRequests() {
    std::vector<standin::RecordedRequest> out;
    for (auto& r : op.requests()) {
      if (base::hasPrefix(r.path, Downloads::kClientBasePath)) out.push_back(r);
    }
    return out;
  }
  // A good copy on disk, as an earlier run left it.
  void installGoodCopy(const char* stamp) {
    ASSERT_TRUE(base::writeFileAtomic(clientFile(), client, 0755));
    if (stamp) {
      ASSERT_TRUE(base::writeFileAtomic(clientFile() + ".version", stamp, 0644));
    }
  }
  // Returns a copy taken under the lock, because the sink can also run on the thread started in
  // the slow-download test.
  std::string logged() {
    std::lock_guard lock(logMu);
    return logText;
  }

  // Members are destroyed in reverse order. The log sink goes first, before logText and logMu. op
  // stops before saved and env restore the settings and environment, and dir is removed last.
  base::TempDir dir;
  base::ScopedEnv env;
  config::ScopedSettings saved;
  standin::Operator op;
  std::string client;
  std::string routes = "#!/bin/sh\necho routes\n";
  std::mutex logMu;
  std::string logText;
  base::ScopedLogSink logs{[this](std::string_view line) {
    std::lock_guard lock(logMu);
    logText += line;
  }};
};

TEST_F(Provision, DownloadsStampsAndThenUsesTheCachedClientWithoutARequest) {
  auto path = freeturn::EnsureClient(false);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, clientFile());
  EXPECT_EQ(content(*path), client);
  EXPECT_EQ(modeOf(*path), 0755u);
  EXPECT_EQ(content(*path + ".version"), "v1.8.0\n");
  EXPECT_FALSE(base::exists(*path + ".tmp"));
  auto reqs = clientRequests();
  ASSERT_EQ(reqs.size(), 1u);
  // The version is appended as the v query value, so a new version bypasses HTTP caches.
  EXPECT_EQ(reqs[0].target, std::string(Downloads::kClientBasePath) + "/v1.8.0/client-darwin-amd64?v=v1.8.0");
  EXPECT_EQ(reqs[0].headers["cache-control"], "no-cache");
  EXPECT_EQ(reqs[0].headers["pragma"], "no-cache");

  // Clearing here means the counts below cover only the calls that follow.
  op.clearRequests();
  ASSERT_TRUE(freeturn::EnsureClient(false));
  // The stamp matches the configured version, so the cached copy is used without any request.
  EXPECT_TRUE(op.requests().empty());
  EXPECT_TRUE(base::contains(logged(), "freeturn: using cached free-turn client " + *path + " (v1.8.0)"));

  // true forces a download despite a matching stamp. The count is 1 because the call at 207 made
  // no request.
  ASSERT_TRUE(freeturn::EnsureClient(true));
  EXPECT_EQ(clientRequests().size(), 1u);
}

TEST_F(Provision, AClientWithAnotherDigestIsNeverInstalledOrUsed) {
  downloads()->setClient("v1.8.0", "client-darwin-amd64", client + "tampered");
  // Built with the same helpers the provisioning code uses, so the error message can be compared
  // exactly.
  std::string url = freeturn::cacheBustURL(freeturn::clientURL(), "v1.8.0");

  // Nothing on disk: the download fails and nothing is left behind.
  auto r = freeturn::EnsureClient(false);
  ASSERT_FALSE(r);
  // The actual digest appears in lowercase hex, while the wanted one is echoed exactly as
  // configured, here in uppercase.
  EXPECT_EQ(r.error().message(), "download " + url + ": SHA-256 mismatch: got " +
                                     base::sha256Hex(client + "tampered") + ", want " +
                                     config::FreeTurnClientSHA256);
  EXPECT_FALSE(base::exists(clientFile()));
  EXPECT_FALSE(base::exists(clientFile() + ".tmp"));

  // A good copy without a stamp: the tampered download is refused and the copy kept.
  installGoodCopy(nullptr);
  r = freeturn::EnsureClient(false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(content(clientFile()), client);
  EXPECT_FALSE(base::exists(clientFile() + ".version"));
  EXPECT_TRUE(base::contains(logged(), "freeturn: using cached free-turn client (offline): " + clientFile()));

  // A copy on disk that itself fails the check is not a fallback.
  ASSERT_TRUE(base::writeFileAtomic(clientFile(), "#!/bin/sh\necho not the client\n", 0755));
  ASSERT_TRUE(base::writeFileAtomic(clientFile() + ".version", "v1.8.0\n", 0644));
  EXPECT_FALSE(freeturn::EnsureClient(false));
  EXPECT_FALSE(freeturn::VerifyClient(clientFile()));
}

// With an empty expected digest, the error names the digest actually downloaded, and neither a
// download nor a stamped copy is accepted.
TEST_F(Provision, WithoutAnExpectedDigestNoClientIsAccepted) {
  config::FreeTurnClientSHA256 = "";
  auto r = freeturn::EnsureClient(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::contains(r.error().message(), "the expected digest is empty")) << r.error().message();
  EXPECT_TRUE(base::contains(r.error().message(), base::sha256Hex(client)));
  EXPECT_FALSE(base::exists(clientFile()));

  installGoodCopy("v1.8.0");
  EXPECT_FALSE(freeturn::EnsureClient(false));
  auto v = freeturn::VerifyClient(clientFile());
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::contains(v.error().message(), "no expected digest is configured"));
}

TEST_F(Provision, OfflineFallbackKeepsTheCopyAndItsStamp) {
  // A Fail mode with no status or body set.
  Downloads::Mode down;
  down.kind = Downloads::Mode::Fail;
  downloads()->setClientMode(down);

  // The stamp v1.7.0 differs from v1.8.0, so a download is attempted. When it fails, the old copy
  // is kept and its stamp is not rewritten.
  installGoodCopy("v1.7.0\n");
  auto r = freeturn::EnsureClient(false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(content(clientFile() + ".version"), "v1.7.0\n");
  EXPECT_TRUE(base::contains(logged(), "freeturn: cached client version mismatch (have \"v1.7.0\" want \"v1.8.0\"); "
                                       "re-downloading"));
  // Forcing does not give up a usable copy either.
  EXPECT_TRUE(freeturn::EnsureClient(true));
  EXPECT_EQ(content(clientFile()), client);

  // A missing stamp means a new attempt on every start.
  ASSERT_TRUE(base::removeFile(clientFile() + ".version"));
  op.clearRequests();
  ASSERT_TRUE(freeturn::EnsureClient(false));
  ASSERT_TRUE(freeturn::EnsureClient(false));
  // Two requests, one per call: without a stamp the cached copy is never taken as current.
  EXPECT_EQ(clientRequests().size(), 2u);
  EXPECT_FALSE(base::exists(clientFile() + ".version"));

  // A zero-byte file counts as missing.
  ASSERT_TRUE(base::writeFileAtomic(clientFile(), "", 0755));
  // The server is still failing, and an empty file is not a fallback, so the call fails.
  EXPECT_FALSE(freeturn::EnsureClient(false));
}

TEST_F(Provision, ACutDownloadLeavesTheCopyOnDiskIntact) {
  Downloads::Mode cut;
  // Truncate cuts the body short. Nothing may be installed, and no .tmp file may remain.
  cut.kind = Downloads::Mode::Truncate;
  downloads()->setClientMode(cut);
  EXPECT_FALSE(freeturn::EnsureClient(false));
  EXPECT_FALSE(base::exists(clientFile()));
  EXPECT_FALSE(base::exists(clientFile() + ".tmp"));

  installGoodCopy(nullptr);
  ASSERT_TRUE(freeturn::EnsureClient(true));
  EXPECT_EQ(content(clientFile()), client);
  EXPECT_FALSE(base::exists(clientFile() + ".tmp"));

  downloads()->setRoutesMode(cut);
  // The scripts directory is created so the old script can be written into it.
  ASSERT_TRUE(base::mkdirAll(dir.file("scripts")));
  ASSERT_TRUE(base::writeFileAtomic(dir.file("scripts/routes-macos.sh"), "old", 0755));
  // A cut routes download also falls back to the script on disk and reports success.
  ASSERT_TRUE(freeturn::EnsureRoutesScript(false));
  EXPECT_EQ(content(dir.file("scripts/routes-macos.sh")), "old");
}

TEST_F(Provision, ErrorStatusMessageCarriesTheStartOfTheBody) {
  Downloads::Mode fail;
  fail.kind = Downloads::Mode::Fail;
  fail.status = 502;
  fail.body = "  \n" + std::string(600, 'z');
  downloads()->setClientMode(fail);
  auto r = freeturn::EnsureClient(false);
  ASSERT_FALSE(r);
  // The 509 z's are the body's first 512 bytes minus the three leading whitespace bytes, so the
  // message keeps that prefix and trims its leading whitespace.
  EXPECT_EQ(r.error().message(), "download " + freeturn::cacheBustURL(freeturn::clientURL(), "v1.8.0") +
                                     ": HTTP 502 " + std::string(509, 'z'));
}

TEST_F(Provision, AssetNameNamesTheFileAndTheURL) {
  ASSERT_TRUE(freeturn::EnsureClient(false));
  // The asset name picks both the local file name and the last URL segment.
  env.set("FREETURN_CLIENT_ASSET", "client-linux-amd64");
  downloads()->setClient("v1.8.0", "client-linux-amd64", client);
  op.clearRequests();
  auto r = freeturn::EnsureClient(false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, dir.file("client-linux-amd64"));
  ASSERT_EQ(clientRequests().size(), 1u);  // the other asset's file is not reused
  EXPECT_TRUE(base::contains(clientRequests()[0].target, "/v1.8.0/client-linux-amd64?"));

  // Names with path separators, backslashes or parent references are refused before any path is
  // built.
  for (const char* bad : {"../outside", "a/b", "..", "a\\b"}) {
    env.set("FREETURN_CLIENT_ASSET", bad);
    EXPECT_FALSE(freeturn::ClientPath()) << bad;
    EXPECT_FALSE(freeturn::EnsureClient(false)) << bad;
  }
}

TEST(ProvisionURLs, CacheBust) {
  // When the URL already has a query, &v= is used instead of ?v=. Surrounding spaces on both
  // arguments are trimmed, and a blank URL yields an empty string.
  EXPECT_EQ(freeturn::cacheBustURL("https://d.example/x", "v1.8.0"), "https://d.example/x?v=v1.8.0");
  EXPECT_EQ(freeturn::cacheBustURL(" https://d.example/x?token=1 ", " v2 "), "https://d.example/x?token=1&v=v2");
  EXPECT_EQ(freeturn::cacheBustURL("  ", "v1"), "");
  // An empty version falls back to the current time in whole seconds; the fake clock fixes that
  // value.
  base::FakeClock clock;
  base::ScopedClock use(clock);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  EXPECT_EQ(freeturn::cacheBustURL("u", ""), "u?v=" + std::to_string(secs));

  config::ScopedSettings saved;
  // The doubled trailing slash collapses, giving base/v9/client-darwin-amd64.
  config::FreeTurnBaseURL = "https://d.example/rel//";
  config::RoutesBaseURL = "https://d.example/raw/";
  config::FreeTurnVersion = "v9";
  base::ScopedEnv env;
  env.unset("FREETURN_CLIENT_ASSET");
  EXPECT_EQ(freeturn::clientURL(), "https://d.example/rel/v9/client-darwin-amd64");
  EXPECT_EQ(freeturn::routesURL(), "https://d.example/raw/routes-macos.sh");
}

TEST_F(Provision, RoutesScriptIsFetchedOnEveryCallAndStamped) {
  auto path = freeturn::EnsureRoutesScript(false);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir.file("scripts/routes-macos.sh"));
  EXPECT_EQ(content(*path), routes);
  EXPECT_EQ(modeOf(*path), 0755u);
  // The .url stamp records the source URL followed by a newline.
  EXPECT_EQ(content(*path + ".url"), freeturn::routesURL() + "\n");

  downloads()->setRoutesScript("#!/bin/sh\necho v2\n");
  // With the stamp removed, the second call fetches again and writes the stamp anew.
  ASSERT_TRUE(base::removeFile(*path + ".url"));
  ASSERT_TRUE(freeturn::EnsureRoutesScript(false));
  EXPECT_EQ(content(*path), "#!/bin/sh\necho v2\n");
  EXPECT_EQ(content(*path + ".url"), freeturn::routesURL() + "\n");
  auto reqs = op.requestsTo(std::string(Downloads::kRoutesBasePath) + "/routes-macos.sh");
  ASSERT_EQ(reqs.size(), 2u);
  // The routes cache-bust value has at least 19 digits, matching a nanosecond timestamp rather
  // than the version.
  std::regex nanos(R"(.*/routes-macos\.sh\?v=\d{19,})");
  EXPECT_TRUE(std::regex_match(reqs[0].target, nanos)) << reqs[0].target;

  Downloads::Mode down;
  down.kind = Downloads::Mode::Fail;
  downloads()->setRoutesMode(down);
  // A forced call still falls back to the existing script when the server fails, and logs it as
  // offline.
  ASSERT_TRUE(freeturn::EnsureRoutesScript(true));
  EXPECT_TRUE(base::contains(logged(), "freeturn: using cached routes script (offline): " + *path));
  ASSERT_TRUE(base::removeFile(*path));
  auto r = freeturn::EnsureRoutesScript(false);
  ASSERT_FALSE(r);
  // Once no script is on disk, the failure surfaces and names the cache-busted URL.
  EXPECT_TRUE(base::hasPrefix(r.error().message(), "download " + freeturn::routesURL() + "?v=")) << r.error().message();
}

TEST_F(Provision, ASlowDownloadShowsReadersOnlyTheOldCopy) {
  // A 64 KiB body sent in chunks 5 ms apart keeps the download running across many 2 ms polls.
  std::string script = "#!/bin/sh\n" + std::string(64 * 1024, '#') + "\n";
  downloads()->setRoutesScript(script);
  Downloads::Mode slow;
  slow.kind = Downloads::Mode::Slow;
  slow.chunkDelayMs = 5;
  downloads()->setRoutesMode(slow);
  std::string dest = dir.file("scripts/routes-macos.sh");
  ASSERT_TRUE(base::mkdirAll(dir.file("scripts")));
  ASSERT_TRUE(base::writeFileAtomic(dest, "old", 0755));

  // The lambda needs no captures because provisioning reads the global settings and environment.
  auto pending = std::async(std::launch::async, [] { return freeturn::EnsureRoutesScript(false); });
  bool sawPartial = false;
  while (pending.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    // Seeing the .tmp file shows the data is written there first and the destination is swapped
    // only when complete.
    if (base::exists(dest + ".tmp")) sawPartial = true;
    std::string now = content(dest);
    // Readers must only ever see the whole old script or the whole new one, never a partial file.
    EXPECT_TRUE(now == "old" || now == script) << now.size();
    // Stops polling after the first failure so one fault does not repeat on every poll.
    if (::testing::Test::HasFailure()) break;
  }
  ASSERT_TRUE(pending.get());
  EXPECT_TRUE(sawPartial);
  EXPECT_EQ(content(dest), script);
}

}  // namespace
