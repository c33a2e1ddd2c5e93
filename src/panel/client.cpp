/*
 * Implements the panel client. Every JSON call goes through request, which copies the base,
 * timeout and token under the lock and then sends. Login stores the returned token and login, and
 * the key listings parse the body and may keep only the WireGuard-over-TURN keys. DownloadKey
 * builds its own request because its answer is configuration text, not JSON. A 2xx answer returns
 * the body; otherwise the error is the panel's {"error": ...} message, or else the status with the
 * body cut short.
 */
#include "panel/client.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "config/constants.h"

namespace panel {

namespace {

// Header names are compared without ASCII case, so an existing "user-agent" is overwritten rather
// than duplicated. Only the first match is replaced.
void setHeader(http::Request& req, const std::string& name, std::string value) {
  for (auto& [k, v] : req.headers) {
    if (base::equalFoldASCII(k, name)) {
      v = std::move(value);
      return;
    }
  }
  req.headers.emplace_back(name, std::move(value));
}

// The panel's error body: {"error": "message"}; empty when the body is not one.
std::string panelErrorText(const std::string& body) {
  auto j = base::parseJson(body);
  if (!j || !j->is_object()) return "";
  auto it = j->find("error");
  if (it == j->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

void setClientIdentity(http::Request& req) {
  setHeader(req, "User-Agent", base::sprintf("Kelvo-Vodo-Desktop/%s (%s; %s)", config::kAppVersion, config::kPlatform, config::kArch));
  setHeader(req, "X-Client-App", "desktop");
}

Client::Client(std::string_view base) { SetBase(base); }

void Client::SetBase(std::string_view url) {
  // An empty URL keeps the current base. For example, "host/api//" becomes "host/api".
  if (url.empty()) return;
  std::lock_guard lock(mu_);
  base_ = base::trimRight(url, "/");
}

std::string Client::Base() const {
  std::lock_guard lock(mu_);
  return base_;
}

std::string Client::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

std::string Client::LoginName() const {
  std::lock_guard lock(mu_);
  return login_;
}

void Client::RestoreToken(std::string token, std::string login) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
  login_ = std::move(login);
}

void Client::Logout() { RestoreToken("", ""); }

base::Result<std::string> Client::request(const std::string& method, const std::string& path,
                                          const std::optional<base::Json>& body, bool authorised) {
  http::Request req;
  std::string token;
  {
    // The values are copied so that a concurrent SetBase or Logout cannot change them while this
    // request is built and sent.
    std::lock_guard lock(mu_);
    req.url = base_ + path;
    req.timeout = httpTimeout_;
    token = token_;
  }
  req.method = method;
  if (body) req.body = base::marshal(*body);
  req.maxBody = kMaxBody;
  req.truncateAtMax = true;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  setClientIdentity(req);
  // Without a stored token, an authorised call goes out with no Authorization header, and the
  // panel's answer decides the outcome.
  if (authorised && !token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);

  auto resp = http::fetch(req);
  if (!resp) return base::fail(resp.error());
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
  if (std::string msg = panelErrorText(resp->body); !msg.empty()) return base::fail(base::Error(msg));
  // Only the first 200 bytes of a body that is not the panel's error form are shown, as in "HTTP
  // 502: <first 200 bytes>".
  return base::failf("HTTP %d: %s", resp->status, base::truncateBytes(resp->body, 200));
}

base::Result<LoginResult> Client::Login(const std::string& login, const std::string& password) {
  base::Json body;
  body["login"] = login;
  body["password"] = password;
  auto raw = request("POST", "/api/client/login", body, false);
  if (!raw) return base::fail(raw.error());
  auto j = base::parseJson(*raw);
  if (!j) return base::fail(j.error());
  auto result = loginResultFromJson(*j);
  if (!result) return base::fail(result.error());
  // When the answer carries no login, the login as typed is stored instead.
  RestoreToken(result->Token, result->User.Login.empty() ? login : result->User.Login);
  return result;
}

base::Result<std::vector<Key>> Client::ListKeys() {
  auto raw = request("GET", "/api/client/keys", std::nullopt, true);
  if (!raw) return base::fail(raw.error());
  auto j = base::parseJson(*raw);
  if (!j) return base::fail(j.error());
  return keysFromJson(*j);
}

base::Result<std::vector<Key>> Client::ListWireGuardTurnKeys() {
  auto keys = ListKeys();
  if (!keys) return base::fail(keys.error());
  return filterWireGuardTurn(*keys);
}

base::Result<std::string> Client::DownloadKey(const std::string& keyRef) {
  // "." and ".." are dot segments that path escaping leaves as they are, so they would change the
  // path of the download URL.
  if (auto valid = checkKeyRef(keyRef); !valid) return base::fail(valid.error());
  http::Request req;
  std::string token;
  {
    std::lock_guard lock(mu_);
    req.url = base_ + "/api/client/keys/" + base::pathEscape(keyRef) + "/download";
    req.timeout = httpTimeout_;
    token = token_;
  }
  req.maxBody = kMaxBody;
  req.truncateAtMax = true;
  setClientIdentity(req);
  req.headers.emplace_back("Authorization", "Bearer " + token);

  auto resp = http::fetch(req);
  if (!resp) return base::fail(resp.error());
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
  if (std::string msg = panelErrorText(resp->body); !msg.empty()) return base::fail(base::Error(msg));
  return base::failf("download HTTP %d", resp->status);
}

}  // namespace panel
