/*
 * Serves the desktop update manifest and the update files from state under mu_, set by the
 * "desktop_update" scenario key or by the setters. The manifest handler records the requested
 * platform and checks the bearer. It then answers with a waiting stream, a fixed answer or the
 * built manifest, and signs the last two through signedLocked while still holding the lock. The
 * file handler serves stored bytes whole or, by FileMode, fails, cuts, over-announces or holds
 * them. Hold continues only after release().
 */
#include "operator/updates.h"

#include <sodium.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"

namespace standin {

namespace {

Registration reg("updates", [](Operator&) { return std::make_unique<Updates>(); });

// Polls the client's side of the connection so that a stopped server or a client that
// gave up ends the wait.
void waitWhileOpen(base::ResponseStream& out, const std::function<bool()>& done) {
  using namespace std::chrono_literals;
  // The wait ends when the client closes, when done() returns true, or after 15 minutes, checking
  // every 10 ms.
  auto deadline = std::chrono::steady_clock::now() + 15min;
  while (!out.closed() && !done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
}

Updates::FileMode fileModeOf(const base::Json& j) {
  Updates::FileMode m;
  std::string kind = j.value("mode", std::string("ok"));
  // Any other mode name, or none, gives Ok.
  m.kind = kind == "fail"       ? Updates::FileMode::Fail
           : kind == "truncate" ? Updates::FileMode::Truncate
           : kind == "oversize" ? Updates::FileMode::Oversize
           : kind == "hold"     ? Updates::FileMode::Hold
                                : Updates::FileMode::Ok;
  m.status = j.value("status", m.status);
  return m;
}

}  // namespace

void Updates::configure(const base::Json& scenario) {
  if (!scenario.contains("desktop_update")) return;
  const auto& s = scenario["desktop_update"];
  std::lock_guard lock(mu_);
  if (s.contains("bearer")) bearer_ = s["bearer"].get<std::string>();
  if (s.contains("version")) version_ = s["version"].get<std::string>();
  if (s.contains("urls")) urls_ = s["urls"].get<std::map<std::string, std::string>>();
  if (s.contains("sha256")) sha256_ = s["sha256"].get<std::map<std::string, std::string>>();
  // A seed that is not valid base64 becomes empty, which leaves answers unsigned.
  if (s.contains("signing_seed")) signingSeed_ = base::base64Decode(s["signing_seed"].get<std::string>()).value_or("");
  // Form, fixed answer, hang and file mode fall back to their defaults whenever the scenario omits
  // them. Bearer, version, urls, digests, seed and files keep their last value.
  form_ = s.value("form", std::string("general")) == "fixed" ? Form::Fixed : Form::General;
  answer_.reset();
  if (s.contains("answer")) answer_ = {s["answer"].value("status", 200), s["answer"].value("body", std::string())};
  hang_ = s.value("hang", false);
  if (s.contains("files")) {
    files_.clear();
    for (const auto& [name, source] : s["files"].items()) {
      if (source.contains("file")) {
        auto text = base::readFile(source["file"].get<std::string>());
        files_[name] = text ? *text : std::string();
      } else {
        files_[name] = source.value("body", std::string());
      }
    }
  }
  fileMode_ = s.contains("file_mode") ? fileModeOf(s["file_mode"]) : FileMode{};
}

std::vector<Route> Updates::routes() {
  return {
      {"GET", kPath, [this](const base::ServerRequest& r) { return manifest(r); }},
      {"GET", kFilesPath, [this](const base::ServerRequest& r) { return file(r); }},
  };
}

void Updates::setBearer(std::string bearer) {
  std::lock_guard lock(mu_);
  bearer_ = std::move(bearer);
}

void Updates::setManifest(std::string version, std::map<std::string, std::string> urls, Form form) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
  urls_ = std::move(urls);
  form_ = form;
}

void Updates::setDigests(std::map<std::string, std::string> sha256) {
  std::lock_guard lock(mu_);
  sha256_ = std::move(sha256);
}

void Updates::signWith(std::string seed) {
  std::lock_guard lock(mu_);
  signingSeed_ = std::move(seed);
}

void Updates::setAnswer(int status, std::string body) {
  std::lock_guard lock(mu_);
  answer_ = {status, std::move(body)};
}

void Updates::clearAnswer() {
  std::lock_guard lock(mu_);
  answer_.reset();
}

void Updates::setHang(bool hang) {
  std::lock_guard lock(mu_);
  hang_ = hang;
}

void Updates::setFile(const std::string& name, std::string bytes) {
  std::lock_guard lock(mu_);
  files_[name] = std::move(bytes);
}

void Updates::setFileMode(FileMode mode) {
  std::lock_guard lock(mu_);
  fileMode_ = mode;
  // Changing the mode clears the release, so a new Hold waits for its own release() call.
  releasedFlag_ = false;
}

void Updates::release() {
  std::lock_guard lock(mu_);
  releasedFlag_ = true;
}

std::vector<std::string> Updates::platforms() {
  std::lock_guard lock(mu_);
  return platforms_;
}

std::string Updates::fileURL(const std::string& baseURL, const std::string& name) {
  return baseURL + kFilesPath + name;
}

base::ServerResponse Updates::manifest(const base::ServerRequest& req) {
  std::lock_guard lock(mu_);
  auto platform = req.query.find("platform");
  // The platform is recorded before the bearer check, so rejected requests appear in platforms()
  // too. It is recorded as "" when no platform query is given.
  platforms_.push_back(platform == req.query.end() ? "" : platform->second);
  if (bearer_.empty() || req.header("authorization") != "Bearer " + bearer_) {
    return base::ServerResponse::json(401, R"({"error":"unauthorized"})");
  }
  if (hang_) {
    base::ServerResponse resp;
    resp.headers = {{"Content-Type", "application/json"}};
    // The stream writes nothing and only waits until the client goes away or the 15-minute limit
    // runs out.
    resp.stream = [](base::ResponseStream& out) { waitWhileOpen(out, [] { return false; }); };
    return resp;
  }
  if (answer_) return signedLocked(base::ServerResponse::json(answer_->first, answer_->second));
  base::Json urls(urls_);
  // The entry is added to a copy, so urls_ itself keeps only the scripted entries.
  if (form_ == Form::Fixed) urls["freebsd-amd64"] = 7;  // not a string: the general form fails
  base::Json body = {{"version", version_}, {"urls", urls}};
  // Digests appear only when some are set.
  if (!sha256_.empty()) body["sha256"] = sha256_;
  return signedLocked(base::ServerResponse::json(200, base::marshal(body)));
}

base::ServerResponse Updates::signedLocked(base::ServerResponse resp) const {
  // The response goes out unsigned unless the seed is exactly crypto_sign_SEEDBYTES (32) bytes and
  // libsodium initialises. The key pair is derived from the seed on each call, so the same seed
  // always gives the same public key. The detached Ed25519 signature covers the exact body bytes
  // and is base64-encoded into the header.
  if (signingSeed_.size() != crypto_sign_SEEDBYTES || sodium_init() < 0) return resp;
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES], secretKey[crypto_sign_SECRETKEYBYTES];
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_seed_keypair(publicKey, secretKey, reinterpret_cast<const unsigned char*>(signingSeed_.data()));
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(resp.body.data()), resp.body.size(),
                       secretKey);
  // The secret key is wiped from the stack once it has been used.
  sodium_memzero(secretKey, sizeof secretKey);
  resp.headers.emplace_back("X-Kelvo-Signature",
                            base::base64Encode(std::string_view(reinterpret_cast<const char*>(signature), sizeof signature)));
  return resp;
}

base::ServerResponse Updates::file(const base::ServerRequest& req) {
  std::lock_guard lock(mu_);
  std::string name = req.path.substr(std::string(kFilesPath).size());
  // Fail answers before the lookup, so it applies to any name.
  if (fileMode_.kind == FileMode::Fail) return base::ServerResponse::text(fileMode_.status, "no such update");
  auto it = files_.find(name);
  if (it == files_.end()) return base::ServerResponse::text(404, "Not Found");
  const std::string type = "application/octet-stream";
  if (fileMode_.kind == FileMode::Ok) return base::ServerResponse::text(200, it->second, type);

  std::string data = it->second;
  std::size_t half = data.size() / 2;
  base::ServerResponse resp;
  resp.headers = {{"Content-Type", type}, {"Content-Length", std::to_string(data.size())}};
  switch (fileMode_.kind) {
    case FileMode::Truncate:
      resp.stream = [data, half](base::ResponseStream& out) { out.write(std::string_view(data).substr(0, half)); };
      break;
    case FileMode::Oversize:
      // Content-Length is the last header set above, so it becomes 2^40 (1 TiB) while only the
      // real bytes are sent.
      resp.headers.back().second = std::to_string(std::uint64_t(1) << 40);
      resp.stream = [data](base::ResponseStream& out) { out.write(data); };
      break;
    default:  // Hold
      // An 11-byte file sends 5 bytes and waits until release() sets releasedFlag_, the client
      // closes or 15 minutes pass. It then sends the other 6. The wait reads the flag under mu_,
      // which the handler's lock_guard gave up when it returned.
      resp.stream = [this, data, half](base::ResponseStream& out) {
        if (!out.write(std::string_view(data).substr(0, half))) return;
        waitWhileOpen(out, [this] {
          std::lock_guard lock(mu_);
          return releasedFlag_;
        });
        out.write(std::string_view(data).substr(half));
      };
  }
  return resp;
}

}  // namespace standin
