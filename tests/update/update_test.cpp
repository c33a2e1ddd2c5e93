/*
 * Tests the desktop update client in two layers. Plain tests call update functions directly:
 * version comparison, query building, download file names, manifest decoding, signature checks and
 * failure messages. Fixture tests (UpdateCheck, UpdateDownload) run against the loopback update
 * server from fixture.h: they script its manifest, files, answers and signing through the
 * `updates` module, then call update::Check, update::downloadAddress and update::Download.
 * Afterwards they inspect the requests the server recorded, the updates/ folder in the private
 * work directory, and the commands the fake runner received. Each fixture test begins from SetUp,
 * with the endpoint and bearer already matching on both sides.
 */
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/base64.h"
#include "base/clock.h"
#include "base/digest.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/user.h"
#include "http/client.h"
#include "support/fake_runner.h"
#include "update/check.h"
#include "update/check_internal.h"
#include "update/download.h"
#include "update/download_internal.h"
#include "update/fixture.h"
#include "update/semver.h"

using namespace std::chrono_literals;

namespace {

using base::Json;

// ---- versions, addresses and names

TEST(UpdateSemver, ComparesNumbersIgnoringPrefixAndSuffix) {
  // `want` is the sign of CompareSemver(a, b): -1, 0 or 1.
  struct Case {
    const char *a, *b;
    int want;
  };
  // Missing parts count as zero ("1.2" equals "1.2.0"), and parts compare as numbers, so 10 beats
  // 9. A leading v and any "-" or "+" suffix are ignored. Text that is not a number compares as
  // zero. "vV1.2" counts as 1.2 while "Vv1.2" counts as zero. A part beyond the int64 maximum
  // makes the value compare as if that part were absent, and a 23-digit first part compares equal
  // to "0".
  const Case cases[] = {
      {"1.2", "1.2.0", 0},          {"1.10.0", "1.9.9", 1},     {"v1.2.0-beta", "1.2.0", 0},
      {"1.2.0-rc1", "1.1.0", 1},    {"v1.1.0", "1.1.0", 0},     {"1.1.1", "1.1.0", 1},
      {"1.0.9", "1.1.0", -1},       {"not a number", "0", 0},   {"", "0.0.0", 0},
      {" V2 ", "1.99.99", 1},       {"1..2", "1.0.2", 0},       {"1.x.5", "1", 0},
      {"1.2+build.7", "1.2", 0},    {"vV1.2", "1.2", 0},        {"Vv1.2", "0", 0},
      {"1. 2 .3", "1.2.3", 0},      {"1.2.-3", "1.2", 0},       {"99999999999999999999999", "0", 0},
      {"9223372036854775807", "9223372036854775806", 1},     {"1.9223372036854775808", "1", 0},
  };
  // Each pair is also checked reversed with the negated result, so the comparison must be
  // antisymmetric for every case.
  for (const auto& c : cases) {
    EXPECT_EQ(update::CompareSemver(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(update::CompareSemver(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  // Surrounding blanks, the v prefix and the "-rc.1" suffix are dropped, leaving only the numeric
  // parts.
  EXPECT_EQ(update::parseSemver(" v1.10.0-rc.1 "), (std::vector<std::int64_t>{1, 10, 0}));
  // Parsing stops at the first part that is not a number, so the 5 after "x" is lost.
  EXPECT_EQ(update::parseSemver("1.x.5"), (std::vector<std::int64_t>{1}));
  // Text with no leading number yields a single zero rather than an empty vector.
  EXPECT_EQ(update::parseSemver("x"), (std::vector<std::int64_t>{0}));
}

// Both helpers trim the URL and the parameter, then add theirs with "?" or "&" depending on
// whether a query exists. A URL that already carries platform= is left alone by withPlatformQuery,
// and one that already carries v= is left alone by withCacheBust. A blank parameter leaves the URL
// unchanged. A blank URL gives "" for the platform form but "?v=..." for the cache bust.
TEST(UpdateAddress, PlatformQueryAndCacheBust) {
  struct Case {
    const char *url, *param, *platform, *bust;
  };
  const Case cases[] = {
      {" https://p/api/u ", "darwin-amd64", "https://p/api/u?platform=darwin-amd64", "https://p/api/u?v=darwin-amd64"},
      {"https://p/api/u?x=1", " darwin-amd64 ", "https://p/api/u?x=1&platform=darwin-amd64",
       "https://p/api/u?x=1&v=darwin-amd64"},
      {"https://p/api/u?platform=linux-amd64", "darwin-amd64", "https://p/api/u?platform=linux-amd64",
       "https://p/api/u?platform=linux-amd64&v=darwin-amd64"},
      {"https://p/K.dmg?v=1.2.0", "1.2.0", "https://p/K.dmg?v=1.2.0&platform=1.2.0", "https://p/K.dmg?v=1.2.0"},
      {"https://p/K.dmg", "  ", "https://p/K.dmg", "https://p/K.dmg"},
      {"   ", "darwin-amd64", "", "?v=darwin-amd64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::withPlatformQuery(c.url, c.param), c.platform) << c.url;
    EXPECT_EQ(update::withCacheBust(c.url, c.param), c.bust) << c.url;
  }
}

// The name comes from the last path segment with query and fragment removed, and the sanitized
// token is inserted before the extension after a hyphen. A base that already ends with that
// version does not get it twice. Empty, "." and ".." segments fall back to the default base.
// Leading dots and blanks are stripped, and control bytes, NUL and backslashes are dropped. A base
// longer than 200 bytes is cut to 200 and loses its extension.
TEST(UpdateFileName, NamesStayInsideTheUpdatesFolder) {
  struct Case {
    std::string url, token, want;
  };
  // 300 bytes exceeds the 200-byte cap on the base, so this case exercises truncation.
  const std::string longName(300, 'a');
  const Case cases[] = {
      {"https://h/dl/Kelvo.dmg", "1.2.0", "Kelvo-1.2.0.dmg"},
      {"https://h/dl/Kelvo-1.2.0.dmg", "v1.2.0", "Kelvo-1.2.0.dmg"},
      {"https://h/app.zip?token=1", "1.2.0", "app-1.2.0.zip"},
      {"https://h/app.zip#part", "1.2.0", "app-1.2.0.zip"},
      {"https://h/Kelvo", "1.2.0", "Kelvo-1.2.0"},
      {"https://h/dir/", "", "dir"},
      {"https://h/", "1.2.0", "kelvo-turn-update-1.2.0"},
      {"https://h", "1.2.0", "kelvo-turn-update-1.2.0"},
      {"https://h/a/..", "1.2.0", "kelvo-turn-update-1.2.0"},
      {"https://h/a/.", "", "kelvo-turn-update"},
      {"https://h/...", "", "kelvo-turn-update"},
      {"https://h/.bashrc", "", "bashrc"},
      {"https://h/. .hidden.dmg", "1", "hidden-1.dmg"},
      {"https://h/..%2F..%2Fetc%2Fpasswd", "", "%2F..%2Fetc%2Fpasswd"},
      {std::string("https://h/a\x01\x1f\x7f", 13) + "b.dmg", "1", "ab-1.dmg"},
      {std::string("https://h/a\0b.dmg", 17), "1", "ab-1.dmg"},
      {"https://h/x\\..\\..\\evil.dmg", "", "x....evil.dmg"},
      {"https://h/K.dmg", "v1.2.0/../../x", "K-1.2.0....x.dmg"},
      {"https://h/K.dmg", "1.2.0 beta/\xc3\xbc", "K-1.2.0beta.dmg"},
      {"https://h/" + longName + ".dmg", "1.2.0", std::string(200, 'a') + "-1.2.0"},
      {"https://h/" + std::string(199, 'b') + "\xc3\xbc.dmg", "", std::string(199, 'b')},
  };
  // Every produced name is checked against the same length bound, whatever the case expects.
  for (const auto& c : cases) {
    std::string got = update::downloadFileName(c.url, c.token);
    EXPECT_EQ(got, c.want) << base::quote(c.url) << " " << base::quote(c.token);
    // The ".tmp" staging name must also fit within the 255-byte file name limit of common file
    // systems.
    EXPECT_LE(got.size() + std::string(".tmp").size(), 255u);
  }
}

// sanitizeFileToken trims, drops one leading "v" in these cases, removes blanks, slashes and
// non-ASCII bytes, keeps dots and caps the result at 32 characters. So "../.." becomes "...." with
// no separator left. "vV1.0" loses both letters while "Vv1" keeps its lower-case v.
TEST(UpdateFileName, TokensKeepOnlySafeCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {" v1.2.0 ", "1.2.0"},  {"Vv1", "v1"},          {"vV1.0", "1.0"},
      {"1.2.0 beta/\xc3\xbc", "1.2.0beta"}, {std::string(40, '7'), std::string(32, '7')}, {"../..", "...."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(update::sanitizeFileToken(in), want) << in;
}

// ---- the manifest

TEST(UpdateManifest, GeneralFormThenFixedForm) {
  // Each case gives the raw body, the expected trimmed version and the expected urls map after
  // decoding.
  struct Case {
    const char* name;
    std::string body;
    std::string wantVersion;
    std::map<std::string, std::string> wantURLs;
  };
  // The fixed form always yields these four platform keys, even when nothing is published.
  const std::map<std::string, std::string> fourEmpty = {
      {"darwin-amd64", ""}, {"darwin-arm64", ""}, {"linux-amd64", ""}, {"windows-amd64", ""}};
  // When every urls value is a string, all keys are kept after trimming, unknown ones included.
  // One non-string value anywhere switches decoding to the fixed form: only the four known keys
  // survive, and any non-string value becomes "". Both "{}" and null decode to the fixed form with
  // four empty entries.
  const Case cases[] = {
      {"general form, trimmed", R"({"version":" 1.2.0 ","urls":{" darwin-amd64 ":" https://x/K.dmg ","ios":"i"}})",
       "1.2.0", {{"darwin-amd64", "https://x/K.dmg"}, {"ios", "i"}}},
      {"version only", R"({"version":"1.3.0","extra":[1,2]})", "1.3.0", {}},
      {"a number for another platform", R"({"version":"1.2.0","urls":{"darwin-amd64":"u","freebsd-amd64":7}})",
       "1.2.0", {{"darwin-amd64", "u"}, {"darwin-arm64", ""}, {"linux-amd64", ""}, {"windows-amd64", ""}}},
      {"a number for a known platform", R"({"version":"1.2.0","urls":{"darwin-amd64":"u","linux-amd64":7}})",
       "1.2.0", {{"darwin-amd64", "u"}, {"darwin-arm64", ""}, {"linux-amd64", ""}, {"windows-amd64", ""}}},
      {"nothing published", "{}", "", fourEmpty},
      {"null", "null", "", fourEmpty},
  };
  // Every good body must decode, and the version and the urls map must both match exactly.
  for (const auto& c : cases) {
    auto m = update::decodeManifest(c.body);
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    EXPECT_EQ(m->version, c.wantVersion) << c.name;
    EXPECT_EQ(m->urls, c.wantURLs) << c.name;
  }
  // A broken object, an array, a bare string, a numeric version, urls given as an array and an
  // empty body must all fail. Each failure message carries the decode prefix.
  for (const char* bad : {"{", "[]", "\"1.2.0\"", R"({"version":1.2})", R"({"version":"1","urls":[]})", ""}) {
    auto m = update::decodeManifest(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_TRUE(base::hasPrefix(m.error().message(), "desktop-update decode: ")) << m.error().message();
  }
}

// The sha256 map is empty when absent or null. Keys and values are trimmed and values are lowered,
// so 64 upper-case B's become lower-case b's. It decodes beside a fixed-form urls map too.
TEST(UpdateManifest, DigestsPerPlatform) {
  const std::string hex(64, 'a');
  const std::string upper = base::toUpperASCII(std::string(64, 'b'));
  struct Case {
    const char* name;
    std::string body;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"none", R"({"version":"1.2.0","urls":{"darwin-amd64":"u"}})", {}},
      {"null", R"({"version":"1.2.0","sha256":null})", {}},
      {"trimmed and in lower case", R"({"version":"1.2.0","sha256":{" darwin-amd64 ":" )" + upper + R"( "}})",
       {{"darwin-amd64", std::string(64, 'b')}}},
      {"beside a fixed-form manifest", R"({"version":"1.2.0","urls":{"darwin-amd64":"u","bsd":7},"sha256":{"darwin-amd64":")" +
           hex + R"("}})",
       {{"darwin-amd64", hex}}},
  };
  // Each good case must decode and yield exactly the expected digest map.
  for (const auto& c : cases) {
    auto m = update::decodeManifest(c.body);
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    EXPECT_EQ(m->sha256, c.want) << c.name;
  }
  // A digest the client could not check fails the whole manifest.
  for (const std::string& bad : std::vector<std::string>{
           R"({"version":"1.2.0","sha256":"abc"})", R"({"version":"1.2.0","sha256":{"darwin-amd64":7}})",
           R"({"version":"1.2.0","sha256":{"darwin-amd64":")" + hex.substr(1) + R"("}})",
           R"({"version":"1.2.0","sha256":{"linux-amd64":")" + std::string(64, 'g') + R"("}})"}) {
    // Each body here has a digest that is not an object, not a string, 63 characters long or not
    // hex. Each must fail the whole decode with an error naming "sha256".
    auto m = update::decodeManifest(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_TRUE(base::hasPrefix(m.error().message(), "desktop-update decode: \"sha256\"")) << m.error().message();
  }
}

// The key pair of a 32-byte seed: {public key, secret key}.
std::pair<std::string, std::string> keysOf(const std::string& seed) {
  // libsodium derives the Ed25519 pair deterministically from a 32-byte seed, giving a 32-byte
  // public key and a 64-byte secret key. The same seed therefore gives the same key in every test.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  return {std::string(reinterpret_cast<char*>(pk), sizeof pk), std::string(reinterpret_cast<char*>(sk), sizeof sk)};
}

// Signs the exact bytes of `body` with a detached Ed25519 signature and returns it in base64, the
// form the signature header carries.
std::string signatureOf(std::string_view body, const std::string& seed) {
  unsigned char sig[crypto_sign_BYTES];
  // The secret key is derived from the seed on every call, so callers pass only seeds around.
  std::string sk = keysOf(seed).second;
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                       reinterpret_cast<const unsigned char*>(sk.data()));
  // crypto_sign_BYTES is 64, so the encoded signature is always the same length.
  return base::base64Encode(std::string_view(reinterpret_cast<char*>(sig), sizeof sig));
}

// verifyManifestSignature takes the raw body, the signature header value and the build's base64
// public key. It succeeds only when the signature covers those exact bytes under that key.
TEST(UpdateManifest, SignatureOverTheBodyAsSent) {
  // libsodium must be initialised before any key or signing call; it returns 1 when already
  // initialised, which is also fine.
  ASSERT_GE(sodium_init(), 0);
  const std::string seed(32, '\x11');
  // The public key is passed as base64 of its 32 bytes, the form whose absence gives "is not
  // base64 of 32 bytes".
  const std::string key = base::base64Encode(keysOf(seed).first);
  const std::string body = R"({"version":"1.2.0"})";
  // Made outside our code with the README's recipe (openssl genpkey -algorithm ed25519,
  // openssl pkeyutl -sign -rawin) over the same body.
  const std::string opensslKey = "Qc1qG+k8sJM18CEfJKxtwFbKpAoLyZsYFb7uMYIMT+k=";
  const std::string opensslSignature =
      "Sdf6pePF4by3K6qorfnD/BKlo98HlV1Dfuj6Y8IQHhFdp5kwR0vVhz+OiujErP+gYFV9BMJgR9Voiw0Kn1sdAg==";
  // The cases cover a padded header and key, which are trimmed before use, and a foreign signing
  // key. A body that differs by one trailing blank fails, since the signature covers the body as
  // sent. A missing header, a short or non-base64 signature and a short or non-base64 key each
  // yield their own message.
  struct Case {
    const char* name;
    std::string body, signature, key;
    std::string wantError;  // contained; empty: verifies
  } cases[] = {
      {"signed", body, signatureOf(body, seed), key, ""},
      {"signed with openssl", body, opensslSignature, opensslKey, ""},
      {"openssl's signature, our key", body, opensslSignature, key, "does not verify"},
      {"padded header", body, " " + signatureOf(body, seed) + " ", " " + key + "\n", ""},
      {"another key signed it", body, signatureOf(body, std::string(32, '\x22')), key, "does not verify"},
      {"the body changed by a blank", body + " ", signatureOf(body, seed), key, "does not verify"},
      {"no header", body, "", key, "has no X-Kelvo-Signature header"},
      {"not base64", body, "!!!", key, "does not verify"},
      {"a short signature", body, base::base64Encode("short"), key, "does not verify"},
      {"a key that is not base64", body, signatureOf(body, seed), "not a key", "is not base64 of 32 bytes"},
      {"a short key", body, signatureOf(body, seed), base::base64Encode("short"), "is not base64 of 32 bytes"},
  };
  // An empty wantError means the pair must verify; otherwise the error must contain the expected
  // text.
  for (const auto& c : cases) {
    auto r = update::verifyManifestSignature(c.body, c.signature, c.key);
    if (c.wantError.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(base::contains(r.error().message(), c.wantError)) << c.name << ": " << r.error().message();
    }
  }
}

// ---- the check against the endpoint

class UpdateCheck : public testsupport::UpdateServer {};

// The client's own version reads here as "1.1.0". A prerelease suffix is ignored, so "1.2.0-rc1"
// counts as newer, while "1.1" equals it. Without a darwin URL the update is still reported
// available, but with a message saying there is nothing to fetch. A blank version means nothing is
// published.
TEST_F(UpdateCheck, ComparesThePublishedVersionWithOurs) {
  using Form = standin::Updates::Form;
  struct Case {
    std::string version;
    bool withDarwin;
    Form form;
    bool wantAvailable;
    std::string wantMessage;
  };
  const Case cases[] = {
      {"v1.1.0", true, Form::General, false, "You are up to date"},
      {"1.1", true, Form::General, false, "You are up to date"},
      {"1.0.9", true, Form::General, false, "You are up to date"},
      {"1.1.1", true, Form::General, true, "A newer version is available"},
      {"1.2.0-rc1", true, Form::General, true, "A newer version is available"},
      {"1.2.0", true, Form::Fixed, true, "A newer version is available"},
      {"1.2.0", false, Form::General, true, "A newer version is available, but no download URL for this platform"},
      {"  ", true, Form::General, false, "No remote version published"},
  };
  for (const auto& c : cases) {
    // The linux entry is always present, so only the darwin entry decides DownloadURL for this
    // client's platform key.
    std::map<std::string, std::string> urls = {{"linux-amd64", fileURL("Kelvo.AppImage")}};
    // The padding checks that the chosen URL is trimmed before it is returned.
    if (c.withDarwin) urls["darwin-amd64"] = " " + fileURL("Kelvo.dmg") + " ";
    updates->setManifest(c.version, urls, c.form);
    update::CheckResult r = update::Check();
    SCOPED_TRACE(c.version + (c.form == Form::Fixed ? " (fixed form)" : ""));
    EXPECT_EQ(r.Current, "1.1.0");
    // Remote is the trimmed published version, so the blank case gives "".
    EXPECT_EQ(r.Remote, base::trimSpace(c.version));
    EXPECT_EQ(r.UpdateAvailable, c.wantAvailable);
    EXPECT_EQ(r.DownloadURL, c.withDarwin ? fileURL("Kelvo.dmg") : "");
    EXPECT_EQ(r.PlatformKey, "darwin-amd64");
    EXPECT_EQ(r.Message, c.wantMessage);
    EXPECT_EQ(r.Error, "");
  }
  // Exactly one request per check reaches the endpoint.
  auto sent = op.requestsTo(standin::Updates::kPath);
  ASSERT_EQ(sent.size(), std::size(cases));
  for (auto& req : sent) {
    // Each request carries the platform query, the bearer, a JSON accept header and both no-cache
    // headers.
    EXPECT_EQ(req.target, std::string(standin::Updates::kPath) + "?platform=darwin-amd64");
    EXPECT_EQ(req.headers["authorization"], std::string("Bearer ") + kToken);
    EXPECT_EQ(req.headers["accept"], "application/json");
    EXPECT_EQ(req.headers["cache-control"], "no-cache");
    EXPECT_EQ(req.headers["pragma"], "no-cache");
  }
  // The server records the platform each request asked for.
  EXPECT_EQ(updates->platforms(), std::vector<std::string>(std::size(cases), "darwin-amd64"));
}

// An endpoint that already names a platform is sent as is, so the server sees darwin-arm64 and the
// extra channel parameter survives.
TEST_F(UpdateCheck, AnEndpointThatAlreadyNamesAPlatformIsAskedUnchanged) {
  updates->setManifest("1.2.0", {{"darwin-amd64", fileURL("Kelvo.dmg")}});
  setEndpoint(endpoint() + "?platform=darwin-arm64&channel=beta");
  // The environment bearer takes precedence over the stored one and is trimmed. The stored value
  // set next would be refused by the server, so success proves the override.
  env.set("DESKTOP_UPDATE_BEARER", std::string("  ") + kToken + " ");  // read at every use, trimmed
  config::InitDesktopUpdateBearer("stored-but-overridden");
  EXPECT_TRUE(update::Check().UpdateAvailable);
  auto sent = op.requestsTo(standin::Updates::kPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, std::string(standin::Updates::kPath) + "?platform=darwin-arm64&channel=beta");
  EXPECT_EQ(updates->platforms(), std::vector<std::string>{"darwin-arm64"});
}

// The stand-in as a program takes its scenario as JSON (PUT /_standin/scenario).
TEST_F(UpdateCheck, TheStandInReadsItsScenario) {
  // The same scenario the server accepts as JSON: its own bearer, a fixed-form manifest and one
  // file body. The client's bearer is then set to match.
  op.configure(Json::parse(R"({"desktop_update": {
      "bearer": "scenario-token", "version": "1.4.0", "form": "fixed",
      "urls": {"darwin-amd64": ")" + fileURL("K.dmg") + R"("},
      "files": {"K.dmg": {"body": "scenario bytes"}}}})"));
  config::InitDesktopUpdateBearer("scenario-token");
  update::CheckResult r = update::Check();
  EXPECT_TRUE(r.UpdateAvailable) << r.Error;
  EXPECT_EQ(r.DownloadURL, fileURL("K.dmg"));
  // Download fetches the manifest's address, and the landed file must hold the scenario body
  // exactly.
  auto got = update::Download(r.DownloadURL, r.Remote);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(base::readFile(got->Path).value_or(""), "scenario bytes");

  // A second scenario changes only the endpoint answer and the file mode, leaving the manifest in
  // place. The check then reports the status and body, and the download reports 410.
  op.configure(Json::parse(R"({"desktop_update": {"answer": {"status": 404, "body": "gone"},
                                                  "file_mode": {"mode": "fail", "status": 410}}})"));
  EXPECT_EQ(update::Check().Error, "desktop-update HTTP 404: gone");
  auto refused = update::Download(r.DownloadURL, r.Remote);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "download HTTP 410");

  // Configuring a digest and a signing seed together makes the server sign its manifest. The
  // client key is set before the check, so the check verifies the signature and returns the digest
  // for this platform.
  const std::string seed(32, '\x33'), digest = base::sha256Hex("scenario bytes");
  config::UpdatePublicKey = base::base64Encode(keysOf(seed).first);
  op.configure(Json::parse(R"({"desktop_update": {"sha256": {"darwin-amd64": ")" + digest +
                           R"("}, "signing_seed": ")" + base::base64Encode(seed) + R"("}})"));
  r = update::Check();
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.DownloadSHA256, digest);
}

// toJson writes keys in a fixed order. download_url, platform_key and error are left out when
// empty, while current, remote, update_available and message stay even when empty or false.
TEST_F(UpdateCheck, ResultRecordKeysInOrderWithEmptyOnesLeftOut) {
  updates->setManifest("1.2.0", {{"darwin-amd64", fileURL("Kelvo.dmg")}});
  Json ok = update::toJson(update::Check());
  std::vector<std::string> keys;
  for (auto& [k, v] : ok.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"current", "remote", "update_available", "download_url", "platform_key",
                                            "message"}));
  // Rotating the server's bearer makes the next check fail with 401, so the failure form of the
  // record can be inspected.
  updates->setBearer("another-token");
  Json failed = update::toJson(update::Check());
  keys.clear();
  for (auto& [k, v] : failed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"current", "remote", "update_available", "message", "error"}));
  EXPECT_EQ(failed["remote"], "");
  EXPECT_EQ(failed["update_available"], false);
}

TEST_F(UpdateCheck, FailuresBecomeASentenceAndNeverShowTheToken) {
  // 300 bytes, so the body runs past the 200 bytes kept in the error.
  const std::string longBody = std::string(150, 'a') + std::string(150, 'b');
  // Listening on port 0 takes a free port. Stopping the server right away leaves an address where
  // nothing listens, so a connection there is refused.
  base::HttpServer closed([](const base::ServerRequest&) { return base::ServerResponse::text(200, ""); });
  ASSERT_TRUE(closed.listen("127.0.0.1", 0));
  const std::string refusedURL = closed.baseURL() + standin::Updates::kPath;
  closed.stop();

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string wantMessage;  // exact, or a prefix when it ends with "…" left out
    std::string wantError;    // prefix
    bool messageIsPrefix = false;
  };
  const std::string unauthorized = "Update check unauthorized (check desktop update token)";
  const std::string notFound = "Update endpoint not found (deploy panel with /api/kelvo-turn/desktop-update)";
  // A long error body is cut to 200 bytes plus "…" in Error, and the message is cut to 160 bytes.
  // An answer of 2 MiB exceeds the 1 MiB read limit and surfaces as a decode error.
  const Case cases[] = {
      {"wrong token", [&] { updates->setBearer("the-operator-rotated"); }, unauthorized, "desktop-update HTTP 401: "},
      {"no endpoint", [&] { updates->setAnswer(404, "page not found"); }, notFound,
       "desktop-update HTTP 404: page not found"},
      {"server error with a long body", [&] { updates->setAnswer(500, longBody); },
       "Could not check for updates: " + base::truncateBytes("desktop-update HTTP 500: " + longBody.substr(0, 200), 160),
       "desktop-update HTTP 500: " + longBody.substr(0, 200) + "\u2026"},
      {"damaged JSON", [&] { updates->setAnswer(200, R"({"version": "1.2.0", "urls": {)"); },
       "Could not check for updates: desktop-update decode: ", "desktop-update decode: ", true},
      {"answer beyond 1 MiB",
       [&] { updates->setAnswer(200, R"({"version":"9.9.9","pad":")" + std::string(2 << 20, 'x') + "\"}"); },
       "Could not check for updates: desktop-update decode: ", "desktop-update decode: ", true},
      {"nothing listening", [&] { setEndpoint(refusedURL); }, "Could not check for updates: Get \"", "Get \"", true},
  };
  // The cases share one fixture, so the bearer, answer and endpoint are reset before each
  // arrangement.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updates->setBearer(kToken);
    updates->clearAnswer();
    setEndpoint(endpoint());
    c.arrange();
    update::CheckResult r = update::Check();
    if (c.messageIsPrefix) {
      EXPECT_TRUE(base::hasPrefix(r.Message, c.wantMessage)) << r.Message;
    } else {
      EXPECT_EQ(r.Message, c.wantMessage);
    }
    EXPECT_TRUE(base::hasPrefix(r.Error, c.wantError)) << r.Error;
    // On any failure, only Current and the message fields are filled: no remote, no URL and no
    // platform key.
    EXPECT_EQ(r.Current, "1.1.0");
    EXPECT_EQ(r.Remote, "");
    EXPECT_FALSE(r.UpdateAvailable);
    EXPECT_EQ(r.DownloadURL, "");
    EXPECT_EQ(r.PlatformKey, "");
    // The bearer must appear neither in the serialized result nor, checked after the loop, in any
    // captured log line.
    EXPECT_FALSE(base::contains(update::toJson(r).dump(), kToken));
  }
  for (const auto& line : logs.lines()) EXPECT_FALSE(base::contains(line, kToken)) << line;
}

// failureMessage chooses the sentence from the EndpointStatus record attached to the error, never
// from digits in the text. 401 and 403 read as unauthorized, 404 and 502 as not found, and 504 as
// a timeout. The refused connection mentions port 40401 yet is not treated as a 404. Errors
// without a record are timeouts when their text says so; otherwise they are prefixed and cut to
// 160 bytes.
TEST(UpdateFailureMessage, StatusCodesCountOnlyInTheAnswer) {
  auto status = [](long code, const std::string& text) {
    return base::Error::withRecord(update::EndpointStatus{code}, text);
  };
  const std::string refused =
      "Get \"http://127.0.0.1:40401/api/kelvo-turn/desktop-update?platform=darwin-amd64\": dial tcp "
      "127.0.0.1:40401: connect: connection refused";
  const std::pair<base::Error, std::string> cases[] = {
      {status(401, "desktop-update HTTP 401: {}"), "Update check unauthorized (check desktop update token)"},
      {status(403, "desktop-update HTTP 403: unauthorized"), "Update check unauthorized (check desktop update token)"},
      {status(404, "desktop-update HTTP 404: "),
       "Update endpoint not found (deploy panel with /api/kelvo-turn/desktop-update)"},
      {status(502, "desktop-update HTTP 502: upstream said 404"),
       "Update endpoint not found (deploy panel with /api/kelvo-turn/desktop-update)"},
      {status(504, "desktop-update HTTP 504: Gateway Timeout"), "Update server timed out"},
      {base::Error(refused), "Could not check for updates: " + base::truncateBytes(refused, 160)},
      {base::Error("Get \"http://127.0.0.1:4404/x\": Operation timed out after 20000 milliseconds"),
       "Update server timed out"},
      {base::Error("context deadline exceeded (Client.Timeout exceeded while awaiting headers)"),
       "Update server timed out"},
      {base::Error("desktop-update decode: parse error at line 1, column 4041"),
       "Could not check for updates: desktop-update decode: parse error at line 1, column 4041"},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(update::failureMessage(err), want) << err.message();
}

// The real 20 s limit: the server sends its headers and then nothing.
TEST_F(UpdateCheck, ASilentServerTimesOutAfterTwentySeconds) {
  // The server answers with headers and then holds the body, so only the client's own time limit
  // can end the check.
  updates->setHang(true);
  auto started = std::chrono::steady_clock::now();
  update::CheckResult r = update::Check();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.Message, "Update server timed out");
  EXPECT_NE(r.Error, "");
  // The window allows for scheduling delay while still requiring that the limit was not cut short.
  EXPECT_GE(took, 19s);
  EXPECT_LT(took, 40s);
}

// ---- downloads

class UpdateDownload : public testsupport::UpdateServer {
 protected:
  // Waits (real time: the server thread is real) until `pred` holds or 10 s pass.
  static bool eventually(const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // A deterministic byte pattern that varies along the string, so a truncated or reordered body
  // does not match.
  static std::string bytes(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 131 % 251);
    return s;
  }
  // lstat inspects the link itself without following it, so a planted symlink is seen as one.
  static bool isSymlink(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
};

// Hold mode sends part of the body and then waits for release(), which holds the download
// mid-transfer.
TEST_F(UpdateDownload, LandsInUpdatesThroughATemporaryFile) {
  const std::string content = bytes(300 * 1024, 'k');
  updates->setFile("Kelvo.dmg", content);
  updates->setFileMode({.kind = standin::Updates::FileMode::Hold});
  // Revealing the folder fails here, to show that a failed reveal does not fail the download.
  fake.handler = [](const base::Command&) { return base::FakeRunner::failure(1, "no file manager"); };

  base::Result<update::DownloadResult> result = base::fail(base::Error("not run"));
  // URL and version are padded to show both are trimmed; the result is assigned on the thread and
  // read after join.
  std::thread downloading([&] { result = update::Download(" " + fileURL("Kelvo.dmg") + " ", " 1.2.0 "); });
  // Half the body is on disk under the temporary name; the final name does not exist yet.
  bool partWritten = eventually([&] {
    struct stat st{};
    return ::stat(updatesFile("Kelvo-1.2.0.dmg.tmp").c_str(), &st) == 0 && st.st_size > 0;
  });
  // During the transfer, only the .tmp name holds bytes. The final name appears only when the
  // finished file is renamed into place.
  EXPECT_TRUE(partWritten);
  EXPECT_FALSE(base::exists(updatesFile("Kelvo-1.2.0.dmg")));
  updates->release();
  downloading.join();

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Path, updatesFile("Kelvo-1.2.0.dmg"));
  // The returned URL gains the version as its v= cache-bust parameter.
  EXPECT_EQ(result->URL, fileURL("Kelvo.dmg") + "?v=1.2.0");
  EXPECT_EQ(result->Message, "Downloaded. Replace the app with this file and restart.");
  EXPECT_EQ(update::toJson(*result),
            (Json{{"path", result->Path}, {"url", result->URL}, {"message", result->Message}}));
  EXPECT_EQ(base::readFile(result->Path).value_or(""), content);
  // The temporary file is gone and only the final name remains.
  EXPECT_EQ(updatesListing(), std::vector<std::string>{"Kelvo-1.2.0.dmg"});
  struct stat st{};
  ASSERT_EQ(::stat(result->Path.c_str(), &st), 0);
  // Mode bits are checked by mask, so the folder is made 0755 and the file 0644 regardless of the
  // umask.
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // a file for the user to open, never to run as it lies
  ASSERT_EQ(::stat(updatesDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  auto sent = op.requestsTo("/updates/Kelvo.dmg");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/updates/Kelvo.dmg?v=1.2.0");
  EXPECT_EQ(sent[0].headers["cache-control"], "no-cache");
  EXPECT_EQ(sent[0].headers["pragma"], "no-cache");
  // The download request carries the no-cache headers but no bearer.
  EXPECT_FALSE(sent[0].headers.contains("authorization"));  // the update token stays with the endpoint
  // The file manager is asked to show the folder (as the invoking user where the program
  // runs as root, so possibly not at all here); its failure does not fail the download.
  for (const auto& call : fake.vectors()) EXPECT_EQ(call.back(), updatesDir());
}

// With no version, the cache-bust value and the file name both use the clock's time since the
// epoch in nanoseconds. The fixed clock makes that value known in advance.
TEST_F(UpdateDownload, WithoutAVersionTheTimeNamesTheFile) {
  base::FakeClock clock;
  base::ScopedClock useClock(clock);
  updates->setFile("app.zip", "zip bytes");
  auto nanos = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count());
  // The existing query is kept, and the timestamp is added after "&".
  auto r = update::Download(fileURL("app.zip") + "?token=1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->URL, fileURL("app.zip") + "?token=1&v=" + nanos);
  EXPECT_EQ(r->Path, updatesFile("app-" + nanos + ".zip"));
  EXPECT_EQ(base::readFile(r->Path).value_or(""), "zip bytes");

  // A later download of the same version replaces the file; an empty body is a file too.
  updates->setFile("app.zip", "");
  // The clock has not moved, so the second download resolves to the same name and replaces the
  // first file. A zero-byte body still lands.
  auto again = update::Download(fileURL("app.zip"), "");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Path, r->Path);
  EXPECT_EQ(base::readFile(r->Path).value_or("?"), "");
}

TEST_F(UpdateDownload, FailuresLeaveThePreviousFileAndNoTemporaryOne) {
  using Kind = standin::Updates::FileMode::Kind;
  struct Case {
    const char* name;
    std::string url;
    standin::Updates::FileMode mode;
    std::string wantError;  // contained
  };
  // Cases cover HTTP failures, a cut-short body that surfaces as a transport error, a body beyond
  // 512 MiB and addresses rejected before any request. In each case the earlier file must stay and
  // no .tmp may remain.
  const Case cases[] = {
      {"server answers 404", fileURL("Kelvo.dmg"), {.kind = Kind::Fail, .status = 404}, "download HTTP 404"},
      {"no such file", fileURL("Absent.dmg"), {}, "download HTTP 404"},
      {"server error", fileURL("Kelvo.dmg"), {.kind = Kind::Fail, .status = 503}, "download HTTP 503"},
      {"cut short", fileURL("Kelvo.dmg"), {.kind = Kind::Truncate}, "Get \""},
      {"beyond 512 MiB", fileURL("Kelvo.dmg"), {.kind = Kind::Oversize}, "response body exceeds 536870912 bytes"},
      {"empty address", "   ", {}, "download URL is empty"},
      {"a local file", "file:///etc/passwd", {}, "is not an http(s) address"},
      {"another scheme", "ftp://127.0.0.1/Kelvo.dmg", {}, "is not an http(s) address"},
      {"no scheme", "Kelvo.dmg", {}, "is not an http(s) address"},
  };
  updates->setFile("Kelvo.dmg", bytes(64 * 1024, 'x'));
  ASSERT_TRUE(base::mkdirAll(updatesDir()));
  // The earlier download has distinctive content, so a replaced or partly overwritten file shows
  // up in the comparison.
  ASSERT_TRUE(base::writeFileAtomic(updatesFile("Kelvo-1.2.0.dmg"), "the previous download", 0755));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updates->setFileMode(c.mode);
    auto r = update::Download(c.url, "1.2.0");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::contains(r.error().message(), c.wantError)) << r.error().message();
    EXPECT_EQ(updatesListing(), std::vector<std::string>{"Kelvo-1.2.0.dmg"});
    EXPECT_EQ(base::readFile(updatesFile("Kelvo-1.2.0.dmg")).value_or(""), "the previous download");
  }
  // The cases that reach the server did send requests, so the checks above are not passing merely
  // because nothing ran.
  EXPECT_NE(op.requestsTo("/updates/Kelvo.dmg").size(), 0u);
  // The runner saw no call at all, so a failed download never asks to reveal the folder.
  EXPECT_TRUE(fake.calls().empty());  // nothing is revealed
}

// Each case plants a link at the temporary or final name pointing at a victim file. The download
// must replace the link rather than write through it: the victim keeps its content, no file
// appears at a dangling target and no .tmp remains. A hard link counts too, since writing through
// it would change the victim.
TEST_F(UpdateDownload, PlantedLinksAreReplacedNeverFollowed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& victim)> plant;
    bool serverFinds;  // else the server answers 404
  };
  const Case cases[] = {
      {"symlink at the temporary name",
       [&](const std::string& v) { ASSERT_EQ(::symlink(v.c_str(), updatesFile("Kelvo-1.2.0.dmg.tmp").c_str()), 0); },
       true},
      {"symlink at the temporary name, server answers 404",
       [&](const std::string& v) { ASSERT_EQ(::symlink(v.c_str(), updatesFile("Kelvo-1.2.0.dmg.tmp").c_str()), 0); },
       false},
      {"dangling symlink at the temporary name",
       [&](const std::string& v) {
         ASSERT_EQ(::symlink((v + ".new").c_str(), updatesFile("Kelvo-1.2.0.dmg.tmp").c_str()), 0);
       },
       true},
      {"hard link at the temporary name",
       [&](const std::string& v) { ASSERT_EQ(::link(v.c_str(), updatesFile("Kelvo-1.2.0.dmg.tmp").c_str()), 0); },
       true},
      {"symlink at the final name",
       [&](const std::string& v) { ASSERT_EQ(::symlink(v.c_str(), updatesFile("Kelvo-1.2.0.dmg").c_str()), 0); },
       true},
  };
  const std::string content = bytes(100 * 1024, 'n');
  updates->setFile("Kelvo.dmg", content);
  const std::string victim = work.file("victim");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is rebuilt and the victim rewritten for each case, so one case's outcome cannot
    // affect another.
    std::filesystem::remove_all(updatesDir());
    ASSERT_TRUE(base::mkdirAll(updatesDir()));
    ASSERT_TRUE(base::writeFileAtomic(victim, "precious", 0600));
    c.plant(victim);
    updates->setFileMode(c.serverFinds ? standin::Updates::FileMode{}
                                       : standin::Updates::FileMode{.kind = standin::Updates::FileMode::Fail});
    auto r = update::Download(fileURL("Kelvo.dmg"), "1.2.0");
    EXPECT_EQ(base::readFile(victim).value_or(""), "precious");
    EXPECT_FALSE(base::exists(victim + ".new"));
    // Neither a link nor a file may remain at the temporary name, even when the server answers
    // 404.
    EXPECT_FALSE(isSymlink(updatesFile("Kelvo-1.2.0.dmg.tmp")) || base::exists(updatesFile("Kelvo-1.2.0.dmg.tmp")));
    if (c.serverFinds) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_FALSE(isSymlink(r->Path));
      EXPECT_EQ(base::readFile(r->Path).value_or(""), content);
    } else {
      EXPECT_FALSE(r);
    }
  }
}

// With updates/ itself a symlink, the download fails before fetching anything and writes nothing
// into the link's target.
TEST_F(UpdateDownload, AnUpdatesFolderThatIsALinkIsRefused) {
  base::TempDir elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), updatesDir().c_str()), 0);
  updates->setFile("Kelvo.dmg", "bytes");
  auto r = update::Download(fileURL("Kelvo.dmg"), "1.2.0");
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  EXPECT_TRUE(op.requestsTo("/updates/Kelvo.dmg").empty());
}

// Checks and downloads run on the bridge's threads at the same time.
TEST_F(UpdateDownload, RunsAlongsideChecksAndOtherDownloads) {
  // Three downloads of different versions are held mid-transfer while four threads each run three
  // checks. All twelve checks must see the update.
  updates->setManifest("1.2.0", {{"darwin-amd64", fileURL("Kelvo.dmg")}});
  const std::string content = bytes(256 * 1024, 'c');
  updates->setFile("Kelvo.dmg", content);
  updates->setFileMode({.kind = standin::Updates::FileMode::Hold});

  const std::vector<std::string> versions = {"2.0.0", "2.0.1", "2.0.2"};
  // Results start as failures, so a thread that never assigned its slot fails the later checks.
  std::vector<base::Result<update::DownloadResult>> results(versions.size(), base::fail(base::Error("not run")));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = update::Download(fileURL("Kelvo.dmg"), versions[i]); });
  }
  std::atomic<int> available{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 3; ++j) available += update::Check().UpdateAvailable ? 1 : 0;
    });
  }
  // While the first download of a file is held, a second one of the same file is refused.
  ASSERT_TRUE(eventually([&] { return base::exists(updatesFile("Kelvo-2.0.0.dmg.tmp")); }));
  // A download of a version whose .tmp is still being written targets the same names and is
  // refused instead of sharing them.
  auto twin = update::Download(fileURL("Kelvo.dmg"), "2.0.0");
  ASSERT_FALSE(twin);
  EXPECT_TRUE(base::contains(twin.error().message(), "already running")) << twin.error().message();
  updates->release();
  for (auto& t : threads) t.join();

  EXPECT_EQ(available.load(), 12);
  for (std::size_t i = 0; i < versions.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().message();
    EXPECT_EQ(base::readFile(results[i]->Path).value_or(""), content);
  }
  EXPECT_EQ(updatesListing(),
            (std::vector<std::string>{"Kelvo-2.0.0.dmg", "Kelvo-2.0.1.dmg", "Kelvo-2.0.2.dmg"}));
}

// What DownloadUpdate does with a fresh check, for every way the answer may be forged or
// carried in the clear: only an authenticated file lands, and it lands as the file of the
// person who started the program, readable and not executable.
TEST_F(UpdateDownload, OnlyAuthenticatedUpdatesLandAsTheUsersFile) {
  const std::string content = bytes(64 * 1024, 'u');
  const std::string digest = base::sha256Hex(content);
  const std::string seed(32, '\x11');
  const std::string key = base::base64Encode(keysOf(seed).first);
  updates->setFile("Kelvo.dmg", content);
  struct Case {
    const char* name;
    std::string url;          // the manifest's address for our platform
    std::string digest;       // its sha256 there, none when empty
    std::string key;          // the build's update public key
    std::string signingSeed;  // the server's
    std::string wantError;    // contained; empty: the file lands
  } cases[] = {
      {"unsigned, no digest", fileURL("Kelvo.dmg"), "", "", "", ""},
      {"unsigned, its digest in capitals", fileURL("Kelvo.dmg"), base::toUpperASCII(digest), "", "", ""},
      {"plain http to another host", "http://downloads.example/Kelvo.dmg", digest, "", "", "is not https"},
      {"a wrong digest", fileURL("Kelvo.dmg"), base::sha256Hex("another build"), "", "", "SHA-256 " + digest},
      {"signed, its digest", fileURL("Kelvo.dmg"), digest, key, seed, ""},
      {"signed by another key", fileURL("Kelvo.dmg"), digest, key, std::string(32, '\x22'), "does not verify"},
      {"not signed", fileURL("Kelvo.dmg"), digest, key, "", "has no X-Kelvo-Signature header"},
      {"signed, no digest", fileURL("Kelvo.dmg"), "", key, seed, "gives no sha256"},
  };
  // 65534 is given as the invoking user. When the test runs as root, the landed file must belong
  // to that user's uid and gid; otherwise it must belong to the current user.
  env.set("SUDO_UID", "65534");
  auto nobody = base::lookupUser(65534);
  ASSERT_TRUE(nobody);
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(updatesDir());
    config::UpdatePublicKey = c.key;
    // An empty seed leaves the manifest unsigned.
    updates->signWith(c.signingSeed);
    updates->setManifest("1.2.0", {{"darwin-amd64", c.url}});
    updates->setDigests(c.digest.empty() ? std::map<std::string, std::string>{}
                                         : std::map<std::string, std::string>{{"darwin-amd64", c.digest}});
    update::CheckResult check = update::Check();
    // An empty page request means downloadAddress can only use the manifest's address.
    auto address = update::downloadAddress(check, "");
    auto r = address ? update::Download(*address, check.Remote, check.DownloadSHA256)
                     : base::Result<update::DownloadResult>(base::fail(address.error()));
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::contains(r.error().message(), c.wantError)) << r.error().message();
      // A refused update leaves the updates folder empty: no final file and no temporary one.
      EXPECT_EQ(updatesListing(), std::vector<std::string>{});
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(base::readFile(r->Path).value_or(""), content);
    struct stat st{};
    ASSERT_EQ(::lstat(r->Path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, root ? nobody->uid : ::getuid());
    EXPECT_EQ(st.st_gid, root ? nobody->gid : ::getgid());
  }

  // The manifest itself comes only over https too.
  config::UpdatePublicKey = "";
  // The check itself refuses an endpoint on plain http to another host and reports no update.
  setEndpoint("http://updates.example/api/kelvo-turn/desktop-update");
  update::CheckResult clear = update::Check();
  EXPECT_FALSE(clear.UpdateAvailable);
  EXPECT_TRUE(base::contains(clear.Error, "is not https")) << clear.Error;
}

// ---- which address DownloadUpdate fetches

TEST_F(UpdateCheck, TheManifestAddressWinsAndThePageMayOnlyNameTheUpdateServer) {
  // The port is read from after the last colon of the server address, so the cases can name the
  // same host on the same or a different port.
  const std::string port = std::to_string(std::stoi(op.baseURL().substr(op.baseURL().rfind(':') + 1)));
  struct Case {
    const char* name;
    std::string manifestURL, checkError, requested;
    std::string want;       // the address, or
    std::string wantError;  // the failure
  };
  const std::string sameServer = fileURL("Kelvo.dmg");
  const std::string upperScheme = "HTTP://127.0.0.1:" + port + "/updates/Kelvo.dmg";
  // A non-empty manifest address always wins, after trimming. A page-supplied address is accepted
  // only when it names the update server's host and port, even after a failed check; the scheme's
  // case does not matter. In the userinfo case the real host is the one after "@", so it is
  // refused. When nothing qualifies, the check's own error takes precedence over the generic
  // message.
  const Case cases[] = {
      {"manifest wins", " https://cdn.example/K.dmg ", "", sameServer, "https://cdn.example/K.dmg", ""},
      {"page on the update server", "", "", " " + sameServer + " ", sameServer, ""},
      {"page on the update server, scheme in capitals", "", "", upperScheme, upperScheme, ""},
      {"page on the update server after a failed check", "", "Get: timeout", sameServer, sameServer, ""},
      {"page elsewhere", "", "", "http://evil.example/K.dmg", "", "is not on the update server"},
      {"page on another port", "", "", "http://127.0.0.1:1/updates/K.dmg", "", "is not on the update server"},
      {"page with userinfo trick", "", "", "http://127.0.0.1:" + port + "@evil.example/K.dmg", "",
       "is not on the update server"},
      {"page with a local file", "", "", "file:///etc/passwd", "", "is not on the update server"},
      {"page elsewhere after a failed check", "", "Get: timeout", "http://evil.example/K.dmg", "", "Get: timeout"},
      {"nothing known", "", "", "  ", "", "no download URL for this platform"},
      {"nothing known after a failed check", "", "Get: timeout", "", "", "Get: timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check result is built by hand, so no request is made and only the address rules are
    // tested.
    update::CheckResult check{.Current = "1.1.0", .DownloadURL = c.manifestURL, .Error = c.checkError};
    auto got = update::downloadAddress(check, c.requested);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(base::contains(got.error().message(), c.wantError)) << got.error().message();
    }
  }
}

}  // namespace
