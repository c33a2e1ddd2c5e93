#include "update/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/files.h"
#include "base/http.h"
#include "base/strings.h"
#include "config/settings.h"
#include "osutil/open.h"
#include "workdir/workdir.h"

namespace update {

namespace {

// Room for "-<token>" and ".tmp" within the usual 255-byte name limit.
constexpr std::size_t kMaxNameBytes = 200;

struct Origin {
  std::string scheme, host, port;
};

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

// Go's path.Base of the address's path (the part after scheme and host).
std::string lastPathElement(std::string_view address) {
  std::string_view path = address;
  if (auto scheme = address.find("://"); scheme != std::string_view::npos) {
    auto slash = address.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : address.substr(slash);
  }
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  return std::string(path.substr(path.rfind('/') + 1));
}

// A name that stays a plain entry of the updates folder: no control characters or
// backslashes, no leading dots (so never "." or ".." or hidden), bounded in length.
std::string safeFileName(std::string_view raw) {
  std::string name;
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '/') continue;
    name += static_cast<char>(c);
  }
  for (std::string before; before != name;) {
    before = name;
    name = base::trimSpace(base::trimLeft(base::trimSpace(name), "."));
  }
  if (name.size() > kMaxNameBytes) {
    std::size_t n = kMaxNameBytes;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;  // whole UTF-8 characters
    name.resize(n);
  }
  return name;
}

std::string nowNanos() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(base::clock().now().time_since_epoch());
  return std::to_string(ns.count());
}

// Downloads of one file that are running in this process; a second one would share the
// temporary file and could move the other's half-written bytes into place.
class InProgress {
 public:
  explicit InProgress(std::string path) : path_(std::move(path)) {
    std::lock_guard lock(mu());
    claimed_ = running().insert(path_).second;
  }
  ~InProgress() {
    if (!claimed_) return;
    std::lock_guard lock(mu());
    running().erase(path_);
  }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
  bool claimed() const { return claimed_; }

 private:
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

// An open folder, so that every name below is resolved inside it and never through a link.
class Folder {
 public:
  explicit Folder(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
  ~Folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The temporary file, created on first use and removed unless it was moved into place.
class TempFile {
 public:
  TempFile(int dirFd, std::string name, std::string path) : dirFd_(dirFd), name_(std::move(name)), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !kept_) ::unlinkat(dirFd_, name_.c_str(), 0);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Whatever lies at the name (a leftover, or a link planted there) is removed, not
  // followed: the file is always new, and O_EXCL refuses one planted in between.
  base::Result<void> create() {
    if (created_) return {};
    if (::unlinkat(dirFd_, name_.c_str(), 0) != 0 && errno != ENOENT) {
      return base::fail(base::sysError("remove", path_, errno));
    }
    fd_ = ::openat(dirFd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return base::fail(base::sysError("open", path_, errno));
    created_ = true;
    return {};
  }
  base::Result<void> write(std::string_view chunk) {
    if (auto r = create(); !r) return r;
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::sysError("write", path_, errno));
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // Executable for everyone (a failure is not worth failing the download), on disk, closed.
  base::Result<void> finish() {
    if (auto r = create(); !r) return r;  // an empty body is still a file
    (void)::fchmod(fd_, base::kExecutable);
    int rc = ::fsync(fd_);
    int syncErr = errno;
    int closed = ::close(fd_);
    int closeErr = errno;
    fd_ = -1;
    if (rc != 0) return base::fail(base::sysError("sync", path_, syncErr));
    if (closed != 0) return base::fail(base::sysError("close", path_, closeErr));
    return {};
  }
  base::Result<void> moveTo(const std::string& finalName, const std::string& finalPath) {
    if (::renameat(dirFd_, name_.c_str(), dirFd_, finalName.c_str()) != 0) {
      return base::fail(base::sysError("rename", finalPath, errno));
    }
    kept_ = true;
    return {};
  }

 private:
  int dirFd_;
  std::string name_, path_;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;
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
  if (t.empty() || base::contains(name, t)) return name;
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return name + "-" + t;
  return name.substr(0, dot) + "-" + t + name.substr(dot);
}

bool isHTTPURL(std::string_view url) {
  auto o = originOf(url);
  return o && (o->scheme == "http" || o->scheme == "https");
}

bool sameOrigin(std::string_view a, std::string_view b) {
  auto x = originOf(a), y = originOf(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

base::Result<DownloadResult> Download(std::string_view url, std::optional<std::string_view> version) {
  std::string address = base::trimSpace(url);
  if (address.empty()) return base::fail(base::Error("download URL is empty"));
  if (!isHTTPURL(address)) return base::failf("download URL %q is not an http(s) address", address);
  std::string token = version ? base::trimSpace(*version) : "";
  if (token.empty()) token = nowNanos();
  std::string requestURL = withCacheBust(address, token);

  auto root = workdir::Path();
  if (!root) return base::fail(root.error());
  std::string dir = base::joinPath(*root, kUpdatesFolder);
  if (auto made = base::mkdirAll(dir, base::kDirectory); !made) return base::fail(made.error());
  Folder folder(dir);
  if (folder.fd() < 0) return base::fail(base::sysError("open", dir, errno));

  std::string name = downloadFileName(address, token);
  std::string finalPath = base::joinPath(dir, name);
  InProgress running(finalPath);
  if (!running.claimed()) return base::failf("a download of %s is already running", finalPath);
  TempFile tmp(folder.fd(), name + ".tmp", finalPath + ".tmp");

  base::HttpRequest req{.url = requestURL, .timeout = kDownloadTimeout, .maxBody = kMaxDownload};
  req.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  req.sink = [&tmp](std::string_view chunk) { return tmp.write(chunk); };
  auto resp = base::httpDo(req);
  if (!resp) return base::fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return base::failf("download HTTP %d", resp->status);
  if (auto done = tmp.finish(); !done) return base::fail(done.error());
  if (auto moved = tmp.moveTo(name, finalPath); !moved) return base::fail(moved.error());

  (void)osutil::RevealPath(finalPath);
  return DownloadResult{.Path = finalPath, .URL = requestURL, .Message = kDownloadedMessage};
}

base::Result<std::string> downloadAddress(const CheckResult& check, std::string_view requested) {
  std::string fromManifest = base::trimSpace(check.DownloadURL);
  if (!fromManifest.empty()) return fromManifest;
  std::string fromPage = base::trimSpace(requested);
  if (!fromPage.empty()) {
    if (isHTTPURL(fromPage) && sameOrigin(fromPage, config::DesktopUpdateURL())) return fromPage;
    if (check.Error.empty()) return base::failf("download URL %q is not on the update server", fromPage);
  }
  if (!check.Error.empty()) return base::fail(base::Error(check.Error));
  return base::fail(base::Error("no download URL for this platform"));
}

}  // namespace update
