/*
 * Downloads a published build on the user's request. Download checks the address (http or https,
 * https unless the host is loopback) and the expected digest, then takes one token from the
 * version or the clock. That token gives both the cache-busting request address and a file name
 * that stays inside <workdir>/updates. An InProgress claim on the final path turns away a second
 * download of the same file. The body then streams through a SHA-256 hasher into a temporary file,
 * which gets its final name only after the status, digest and ownership steps pass. originOf
 * parses addresses with libcurl's URL API and backs isHTTPURL, isSecureURL and sameOrigin.
 */
#include "update/download.h"
#include "update/download_internal.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/user.h"
#include "config/settings.h"
#include "http/client.h"
#include "osutil/open.h"
#include "workdir/workdir.h"

namespace update {

namespace {

// Room for "-<token>" and ".tmp" within the usual 255-byte name limit.
constexpr std::size_t kMaxNameBytes = 200;

struct Origin {
  std::string scheme, host, port;
};

// Empty when libcurl cannot parse the trimmed address or the host is empty; every string curl
// returned is freed and the handle cleaned up on each path.
std::optional<Origin> originOf(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, std::string(base::trimSpace(url)).c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && host[0] != '\0') {
      out = Origin{base::toLowerASCII(scheme), base::toLowerASCII(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// As root, the download becomes the file of the person who started the program: theirs
// to open, move or delete, never a file of root's handed over as "the update".
base::Result<void> giveToInvokingUser(base::FileWriter& file) {
  // Not running as root: the file already belongs to the running user.
  if (::geteuid() != 0) return {};
  auto user = base::invokingUser();
  // With no invoking user known, ownership stays as it is and the download still succeeds.
  if (!user) return {};
  return file.chownTo(user->uid, user->gid);
}

// Go's path.Base of the address's path (the part after scheme and host).
std::string lastPathElement(std::string_view address) {
  std::string_view path = address;
  if (auto scheme = address.find("://"); scheme != std::string_view::npos) {
    auto slash = address.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : address.substr(slash);
  }
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // An address whose path is only slashes yields "/", which downloadFileName treats like "." as no
  // name.
  if (path == "/") return "/";
  // E.g. "/a/b.dmg/" loses its trailing slash and gives "b.dmg".
  return std::string(path.substr(path.rfind('/') + 1));
}

// A name that stays a plain entry of the updates folder: no control characters or
// backslashes, no leading dots (so never "." or ".." or hidden), bounded in length.
std::string safeFileName(std::string_view raw) {
  std::string name;
  for (unsigned char c : raw) {
    // Control bytes, DEL and both kinds of slash are dropped, not replaced; bytes of 0x80 and up
    // pass, so UTF-8 names survive.
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '/') continue;
    name += static_cast<char>(c);
  }
  // Repeats until nothing changes, since removing a dot can expose a space and the other way
  // round: " . .x" -> ".x" -> "x".
  for (std::string before; before != name;) {
    before = name;
    name = base::trimSpace(base::trimLeft(base::trimSpace(name), "."));
  }
  // The cut steps back over UTF-8 continuation bytes (10xxxxxx): a 3-byte character at bytes
  // 199-201 is dropped whole, leaving 199 bytes.
  if (name.size() > kMaxNameBytes) {
    std::size_t n = kMaxNameBytes;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;  // whole UTF-8 characters
    name.resize(n);
  }
  return name;
}

// Fallback token when no version is given; at most 19 decimal digits, so sanitizeFileToken keeps
// it whole.
std::string nowNanos() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(base::clock().now().time_since_epoch());
  return std::to_string(ns.count());
}

// Downloads of one file that are running in this process. A second one would take the
// temporary file over and make the first fail at its end; it is refused at once instead.
class InProgress {
 public:
  // Claims the path in a set shared by the whole process; insert reports false when a live
  // InProgress already holds it.
  explicit InProgress(std::string path) : path_(std::move(path)) {
    std::lock_guard lock(mu());
    claimed_ = running().insert(path_).second;
  }
  // Only the claimer releases, so a refused second instance never erases the first one's entry.
  ~InProgress() {
    if (!claimed_) return;
    std::lock_guard lock(mu());
    running().erase(path_);
  }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
  bool claimed() const { return claimed_; }

 private:
  // Function-local statics are built once on first use, and that setup is thread-safe, so the
  // mutex and the set exist before any claim.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& running() {
    static std::set<std::string> s;
    return s;
  }
  std::string path_;
  bool claimed_ = false;
};

}  // namespace

base::Json toJson(const DownloadResult& r) {
  base::Json j;
  j["path"] = r.Path;
  j["url"] = r.URL;
  if (!r.Message.empty()) j["message"] = r.Message;
  return j;
}

std::string withCacheBust(std::string_view url, std::string_view token) {
  std::string u = base::trimSpace(url), t = base::trimSpace(token);
  if (t.empty() || base::contains(u, "v=" + t)) return u;
  return u + (base::contains(u, "?") ? "&" : "?") + "v=" + t;
}

// Both prefix checks run, so "vV1" loses both letters; other characters are skipped rather than
// ending the copy: " v1.2.0+build 7" -> "1.2.0build7".
std::string sanitizeFileToken(std::string_view token) {
  std::string t = base::trimSpace(token);
  if (base::hasPrefix(t, "v")) t.erase(0, 1);
  if (base::hasPrefix(t, "V")) t.erase(0, 1);
  std::string out;
  for (char c : t) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                c == '_';
    if (keep && out.size() < 32) out += c;
  }
  return out;
}

std::string downloadFileName(std::string_view url, std::string_view token) {
  std::string address = base::trimSpace(url);
  address = address.substr(0, address.find_first_of("?#"));
  std::string name = lastPathElement(address);
  name = name == "." || name == "/" ? "" : safeFileName(name);
  if (name.empty()) name = kFallbackFileName;
  std::string t = sanitizeFileToken(token);
  // A name that already holds the token is kept, e.g. "app-1.2.dmg" with version "v1.2".
  if (t.empty() || base::contains(name, t)) return name;
  // The token goes before the last dot: ("app.tar.gz", "1.2") -> "app.tar-1.2.gz".
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return name + "-" + t;
  return name.substr(0, dot) + "-" + t + name.substr(dot);
}

bool isHTTPURL(std::string_view url) {
  auto o = originOf(url);
  return o && (o->scheme == "http" || o->scheme == "https");
}

bool isSecureURL(std::string_view url) {
  auto o = originOf(url);
  return o && (o->scheme == "https" || (o->scheme == "http" && isLoopbackHost(o->host)));
}

// An address that fails to parse never matches.
bool sameOrigin(std::string_view a, std::string_view b) {
  auto x = originOf(a), y = originOf(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

base::Result<DownloadResult> Download(std::string_view url, std::optional<std::string_view> version,
                                      std::string_view sha256, const DownloadProgress& progress) {
  std::string address = base::trimSpace(url);
  // Checks run cheapest first and all fail before anything touches the disk.
  if (address.empty()) return base::fail(base::Error("download URL is empty"));
  if (!isHTTPURL(address)) return base::failf("download URL %q is not an http(s) address", address);
  if (!isSecureURL(address)) return base::failf("download URL %q is not https (plain http only on loopback)", address);
  std::string want = base::toLowerASCII(base::trimSpace(sha256));
  if (!want.empty() && !base::isSha256Hex(want)) return base::failf("download SHA-256 %q is not 64 hex digits", want);
  // With a public key set, the manifest is signed and its address alone does not vouch for the
  // bytes, so a missing digest stops the download here.
  if (want.empty() && !config::UpdatePublicKey.empty()) {
    return base::fail(base::Error("the signed update manifest gives no sha256 for this download: refusing a file "
                                  "nothing vouches for"));
  }
  // One token feeds both the v= parameter and the file name, so one version always maps to the
  // same name under updates.
  std::string token = version ? base::trimSpace(*version) : "";
  if (token.empty()) token = nowNanos();
  std::string requestURL = withCacheBust(address, token);

  auto root = workdir::Path();
  if (!root) return base::fail(root.error());
  std::string dir = base::joinPath(*root, kUpdatesFolder);
  if (auto made = base::mkdirAll(dir, base::kDirectory); !made) return base::fail(made.error());

  // safeFileName keeps the name a single plain entry, so the joined path stays inside dir.
  std::string finalPath = base::joinPath(dir, downloadFileName(address, token));
  // Claimed before the temporary file is created, so a second download of the same name fails
  // without touching the first one's .tmp.
  InProgress running(finalPath);
  if (!running.claimed()) return base::failf("a download of %s is already running", finalPath);
  // "<name>.tmp" inside the folder, created exclusively (a link in its place or in the
  // folder's is never followed) and removed on every way out but the rename.
  auto file = base::FileWriter::create(finalPath, base::FileWriter::Temp::Fixed);
  if (!file) return base::fail(file.error());

  // The no-cache headers ask caches between us and the server not to answer with a stored copy.
  http::Request req{.url = requestURL, .timeout = kDownloadTimeout, .maxBody = kMaxDownload};
  req.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  base::Sha256Stream digest;
  // Each chunk is hashed and written in the same pass, so the digest covers exactly the bytes
  // written.
  req.sink = [&file, &digest](std::string_view chunk) {
    digest.update(chunk);
    return file->write(chunk);
  };
  req.progress = progress;
  auto resp = http::fetch(req);
  if (!resp) return base::fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return base::failf("download HTTP %d", resp->status);
  // Status first, then digest, then ownership: the file gets its final name only after all of them
  // pass.
  if (std::string got = digest.hex(); !want.empty() && got != want) {
    return base::failf("download %s: SHA-256 %s, the manifest gives %s", address, got, want);
  }
  // Ownership changes while the file is still the temporary one, so the final name never exists as
  // root's file.
  if (auto owned = giveToInvokingUser(*file); !owned) return base::fail(owned.error());
  // Commit gives the file its final name with mode kPublicFile; revealing it afterwards is best
  // effort and its result is ignored.
  if (auto done = file->commit(base::kPublicFile); !done) return base::fail(done.error());

  (void)osutil::RevealPath(finalPath);
  // URL reports the address actually requested, v= parameter included.
  return DownloadResult{.Path = finalPath, .URL = requestURL, .Message = kDownloadedMessage};
}

base::Result<std::string> downloadAddress(const CheckResult& check, std::string_view requested) {
  std::string fromManifest = base::trimSpace(check.DownloadURL);
  // The manifest's address is returned without the origin check the page's address must pass.
  if (!fromManifest.empty()) return fromManifest;
  std::string fromPage = base::trimSpace(requested);
  if (!fromPage.empty()) {
    if (isHTTPURL(fromPage) && sameOrigin(fromPage, config::DesktopUpdateURL())) return fromPage;
    // When the check itself failed, its error is returned instead of this rejection.
    if (check.Error.empty()) return base::failf("download URL %q is not on the update server", fromPage);
  }
  if (!check.Error.empty()) return base::fail(base::Error(check.Error));
  return base::fail(base::Error("no download URL for this platform"));
}

}  // namespace update
