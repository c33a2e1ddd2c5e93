/*
 * Fetches and caches the free-turn client and the routes script in the working directory.
 * EnsureClient reuses the cached client only when VerifyClient accepts its digest, its ".version"
 * stamp equals the configured version and `force` is off. Otherwise it calls downloadFile with a
 * cache-busting query and the expected digest, then rewrites the stamp. EnsureRoutesScript
 * downloads on every call and stamps the URL it used. In both, a copy on disk is used only after
 * the download has failed.
 */
#include "freeturn/provision.h"
#include "freeturn/provision_internal.h"

#include <chrono>

#include "base/clock.h"
#include "base/digest.h"
#include "base/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/settings.h"
#include "http/client.h"
#include "workdir/workdir.h"

namespace freeturn {

namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(300);
// The assets are a few megabytes; the cap only bounds a runaway answer.
constexpr std::size_t kMaxDownload = std::size_t(1) << 30;
// Only this many leading body bytes are kept for the message of an HTTP error status; a 2000-byte
// error page contributes its first 512.
constexpr std::size_t kMaxErrorBody = 512;

std::string clientVersionPath(const std::string& clientPath) { return clientPath + ".version"; }
std::string routesStampPath(const std::string& scriptPath) { return scriptPath + ".url"; }

// Present as a file of its own (a link counts as missing) and not empty.
bool clientCachedOK(const std::string& path) { return base::isNonEmptyRegularFile(path); }

// An absent, unreadable or empty stamp never matches, so an unstamped client is downloaded again
// even when its digest is right.
bool clientVersionMatches(const std::string& clientPath) {
  std::string have = readStamp(clientVersionPath(clientPath));
  return !have.empty() && have == base::trimSpace(config::FreeTurnVersion);
}

// Through the open file: a link planted in the client's place changes no other file.
void prepareCachedClient(const std::string& path) { (void)base::chmodRegularFile(path, base::kExecutable); }

}  // namespace

std::string ClientAssetName() {
  std::string asset = base::getenv("FREETURN_CLIENT_ASSET");
  return asset.empty() ? std::string(kDefaultClientAsset) : asset;
}

base::Result<std::string> ClientPath() {
  auto dir = workdir::Path();
  if (!dir) return dir;
  std::string asset = ClientAssetName();
  // The name is joined onto the working directory, so "sub/x", "..\x" or ".." would leave it;
  // these are refused before any path is built.
  if (asset == "." || asset == ".." || base::contains(asset, "/") || base::contains(asset, "\\")) {
    return base::failf("invalid FREETURN_CLIENT_ASSET %q: not a plain file name", asset);
  }
  return base::joinPath(*dir, asset);
}

base::Result<std::string> ScriptPath() {
  auto dir = workdir::ScriptsDir();
  if (!dir) return dir;
  return base::joinPath(*dir, kRoutesScriptName);
}

base::Result<std::string> ScriptPathDir() {
  auto path = ScriptPath();
  if (!path) return path;
  return base::dirName(*path);
}

// Trailing slashes of the base are dropped, so a base ending in "/" or "//" still gives exactly
// one separator before the version.
std::string clientURL() {
  return base::sprintf("%s/%s/%s", base::trimRight(config::FreeTurnBaseURL, "/"), config::FreeTurnVersion,
                       ClientAssetName());
}

std::string routesURL() {
  return base::sprintf("%s/%s", base::trimRight(config::RoutesBaseURL, "/"), kRoutesScriptName);
}

// Both inputs are trimmed and the version is appended unescaped; "a?x=1" with v "2" gives
// "a?x=1&v=2", "a" gives "a?v=2", and an empty URL gives "" whatever v is.
std::string cacheBustURL(std::string_view url, std::string_view v) {
  std::string u = base::trimSpace(url), version = base::trimSpace(v);
  if (u.empty()) return "";
  if (version.empty()) {
    // Whole seconds, so two calls within the same second get the same query.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(base::clock().now().time_since_epoch());
    version = std::to_string(secs.count());
  }
  return u + (base::contains(u, "?") ? "&" : "?") + "v=" + version;
}

// A missing or unreadable file reads as "", the value clientVersionMatches rejects.
std::string readStamp(const std::string& path) {
  auto text = base::readOwnFile(path);
  return text ? base::trimSpace(*text) : "";
}

// A failed write is ignored: without a stamp, the next EnsureClient only downloads the client
// again.
void writeStamp(const std::string& path, std::string_view text) {
  (void)base::writeFileAtomic(path, base::trimSpace(text) + "\n", base::kPublicFile);
}

base::Result<void> VerifyClient(const std::string& path) {
  // Read as a file of our own: as root, a client that root did not write is never run.
  base::Sha256Stream hash;
  // The digest is built chunk by chunk while reading, so the file is never held whole in memory.
  if (auto read = base::readOwnFileChunks(path, [&](std::string_view c) { hash.update(c); }); !read) {
    return base::fail(read.error());
  }
  std::string digest = hash.hex();
  std::string want = base::trimSpace(config::FreeTurnClientSHA256);
  // Without a configured digest nothing can pass, so the client is refused even though its hash
  // was computed.
  if (want.empty()) {
    return base::failf("free-turn client %s has SHA-256 %s, but no expected digest is configured "
                       "(FreeTurnClientSHA256): refusing to use it",
                       path, digest);
  }
  // Case-insensitive, so an upper-case hex digest in the settings matches the lower-case hex the
  // hash yields.
  if (!base::equalFoldASCII(digest, want)) {
    return base::failf("free-turn client %s has SHA-256 %s, want %s", path, digest, want);
  }
  return {};
}

base::Result<void> downloadFile(const std::string& url, const std::string& destination, bool executable,
                                std::optional<std::string> expectedSHA256) {
  // The temporary file is made before the request, exclusively and never through a link;
  // it goes again on every way out but a completed download.
  auto tmp = base::FileWriter::create(destination, base::FileWriter::Temp::Fixed);
  if (!tmp) return base::fail(tmp.error());
  base::Sha256Stream digest;
  std::string head;  // the start of the body, for the message of an error status
  http::Request req;
  req.url = url;
  req.timeout = kDownloadTimeout;
  req.maxBody = kMaxDownload;
  req.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  req.sink = [&](std::string_view chunk) -> base::Result<void> {
    // Fills `head` across chunks up to the cap: a 300-byte first chunk and a 400-byte second one
    // keep 300 plus 212 bytes.
    if (head.size() < kMaxErrorBody) head.append(chunk.substr(0, kMaxErrorBody - head.size()));
    digest.update(chunk);
    return tmp->write(chunk);
  };
  auto resp = http::fetch(req);
  if (!resp) return base::fail(resp.error());
  // The status is checked only after the body has been received; any non-2xx answer fails with the
  // trimmed start of its body.
  if (resp->status < 200 || resp->status > 299) {
    return base::failf("download %s: HTTP %d %s", url, resp->status, base::trimSpace(head));
  }
  // No digest to check (the routes script's case) means the body is committed unverified.
  if (expectedSHA256) {
    std::string got = digest.hex();
    std::string want = base::trimSpace(*expectedSHA256);
    // An empty expected digest fails after the download, so an unconfigured digest never yields a
    // committed client.
    if (want.empty()) {
      return base::failf("download %s: SHA-256 %s cannot be verified: the expected digest is empty "
                         "(FreeTurnClientSHA256 is not set)",
                         url, got);
    }
    if (!base::equalFoldASCII(got, want)) {
      return base::failf("download %s: SHA-256 mismatch: got %s, want %s", url, got, want);
    }
  }
  // The rename happens only after every check, with the executable or public mode.
  return tmp->commit(executable ? base::kExecutable : base::kPublicFile);
}

base::Result<std::string> EnsureClient(bool force) {
  auto path = ClientPath();
  if (!path) return path;
  bool cached = false;
  if (clientCachedOK(*path)) {
    if (auto verified = VerifyClient(*path); verified) {
      cached = true;
    } else {
      base::logf("freeturn: cached free-turn client not usable: %v", verified.error());
    }
  }
  // The version stamp counts only for a client whose digest passed.
  bool matches = cached && clientVersionMatches(*path);
  std::string version = base::trimSpace(config::FreeTurnVersion);
  if (cached && matches && !force) {
    prepareCachedClient(*path);
    base::logf("freeturn: using cached free-turn client %s (%s)", *path, version);
    return path;
  }
  // A stale version only triggers this log line; the download below runs for every case that did
  // not return above.
  if (cached && !matches && !force) {
    base::logf("freeturn: cached client version mismatch (have %q want %q); re-downloading",
               readStamp(clientVersionPath(*path)), version);
  }
  // The query value is the configured version, so repeated runs for one version request the same
  // URL.
  auto downloaded =
      downloadFile(cacheBustURL(clientURL(), config::FreeTurnVersion), *path, true, config::FreeTurnClientSHA256);
  if (!downloaded) {
    // Fallback needs a client whose digest passed above; its version stamp may be stale and is
    // left as it was.
    if (!cached) return base::fail(downloaded.error());
    prepareCachedClient(*path);
    base::logf("freeturn: using cached free-turn client (offline): %s (download failed: %v)", *path,
               downloaded.error());
    return path;
  }
  // Written only after a committed download, so the stamp never names a version whose file failed.
  writeStamp(clientVersionPath(*path), config::FreeTurnVersion);
  base::logf("freeturn: downloaded free-turn client → %s (%s)", *path, version);
  return path;
}

base::Result<std::string> EnsureRoutesScript(bool /*force: the script is fetched on every call*/) {
  auto path = ScriptPath();
  if (!path) return path;
  // Checked before the download, because only a copy that already existed may serve as the offline
  // fallback.
  bool existed = clientCachedOK(*path);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(base::clock().now().time_since_epoch());
  // A nanosecond value makes each call's query different; no expected digest is passed, so the
  // script is not hash-checked.
  auto downloaded = downloadFile(cacheBustURL(routesURL(), std::to_string(nanos.count())), *path, true);
  if (!downloaded) {
    if (!existed) return base::fail(downloaded.error());
    prepareCachedClient(*path);
    base::logf("freeturn: using cached routes script (offline): %s (download failed: %v)", *path, downloaded.error());
    return path;
  }
  // The stamp records the URL without its query value.
  writeStamp(routesStampPath(*path), routesURL());
  base::logf("freeturn: downloaded routes script → %s", *path);
  return path;
}

}  // namespace freeturn
