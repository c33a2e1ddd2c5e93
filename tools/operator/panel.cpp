/*
 * Answers the panel's sign-in, key list and key download from scripted accounts kept under mu_,
 * with an optional scripted answer per endpoint. Each handler first calls applyFault, which copies
 * the fault under the lock and sleeps outside it. It then returns either the scripted answer or
 * the normal one. The key list and the download find the account by its Bearer session token.
 * configure and setAccounts replace the whole account list, and knowsToken checks a session token
 * against it.
 */
#include "operator/panel.h"

#include <chrono>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"

namespace standin {

namespace {

base::ServerResponse errorAnswer(int status, const std::string& message) {
  return base::ServerResponse::json(status, base::marshal(base::Json{{"error", message}}));
}

PanelAccount accountFromJson(const base::Json& j) {
  PanelAccount a;
  // Missing fields default to empty strings and user id 1. user_login is taken only when it is a
  // string, and config entries whose value is not a string are dropped.
  a.login = j.value("login", "");
  a.password = j.value("password", "");
  a.token = j.value("token", "");
  a.userId = j.value("user_id", std::int64_t{1});
  if (j.contains("user_login") && j["user_login"].is_string()) a.userLogin = j["user_login"].get<std::string>();
  if (j.contains("keys")) a.keys = j["keys"];
  if (j.contains("configs") && j["configs"].is_object()) {
    for (auto& [name, text] : j["configs"].items()) {
      if (text.is_string()) a.configs[name] = text.get<std::string>();
    }
  }
  return a;
}

}  // namespace

std::optional<base::ServerResponse> answerFor(const ScriptedAnswer& f) {
  // The delay runs before the status check, so a fault with status 0 still slows the normal
  // answer.
  if (f.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delayMs));
  if (f.status == 0) return std::nullopt;
  return base::ServerResponse::text(f.status, f.body, f.contentType);
}

ScriptedAnswer scriptedAnswerFromJson(const base::Json& j) {
  ScriptedAnswer f;
  f.status = j.value("status", 0);
  f.body = j.value("body", "");
  f.contentType = j.value("content_type", "application/json");
  f.delayMs = j.value("delay_ms", 0);
  return f;
}

void Panel::configure(const base::Json& scenario) {
  // Both tables are built before the lock is taken and then replace the old ones whole. A "panel"
  // key without "accounts" or "faults" therefore clears them, while a scenario without "panel"
  // leaves everything as it was.
  if (!scenario.is_object() || !scenario.contains("panel")) return;
  const auto& p = scenario["panel"];
  std::vector<PanelAccount> accounts;
  if (p.contains("accounts") && p["accounts"].is_array()) {
    for (const auto& a : p["accounts"]) accounts.push_back(accountFromJson(a));
  }
  std::map<std::string, ScriptedAnswer> faults;
  if (p.contains("faults") && p["faults"].is_object()) {
    for (auto& [endpoint, f] : p["faults"].items()) faults[endpoint] = scriptedAnswerFromJson(f);
  }
  std::lock_guard lock(mu_);
  accounts_ = std::move(accounts);
  faults_ = std::move(faults);
}

std::vector<Route> Panel::routes() {
  return {
      {"POST", "/api/client/login", [this](const base::ServerRequest& r) { return login(r); }},
      {"GET", "/api/client/keys", [this](const base::ServerRequest& r) { return keys(r); }},
      {"GET", "/api/client/keys/", [this](const base::ServerRequest& r) { return download(r); }},
  };
}

void Panel::setAccounts(std::vector<PanelAccount> accounts) {
  std::lock_guard lock(mu_);
  accounts_ = std::move(accounts);
}

void Panel::setFault(const std::string& endpoint, std::optional<ScriptedAnswer> fault) {
  std::lock_guard lock(mu_);
  if (fault) faults_[endpoint] = *fault;
  else faults_.erase(endpoint);
}

std::optional<base::ServerResponse> Panel::applyFault(const std::string& endpoint) {
  ScriptedAnswer f;
  {
    std::lock_guard lock(mu_);
    auto it = faults_.find(endpoint);
    if (it == faults_.end()) return std::nullopt;
    f = it->second;
  }
  // The sleep in answerFor happens after the lock is released, so a slow fault on one endpoint
  // does not hold up the other endpoints or the setters.
  return answerFor(f);
}

bool Panel::knowsToken(const std::string& token) {
  std::lock_guard lock(mu_);
  for (const auto& a : accounts_) {
    // An empty token never matches, even against an account whose token is empty.
    if (!token.empty() && a.token == token) return true;
  }
  return false;
}

std::optional<PanelAccount> Panel::accountForBearer(const base::ServerRequest& req) {
  std::string auth = req.header("authorization");
  if (!base::hasPrefix(auth, "Bearer ")) return std::nullopt;
  // Seven is the length of "Bearer ". A copy of the account is returned, so it can be read after
  // the lock is gone.
  std::string token = auth.substr(7);
  std::lock_guard lock(mu_);
  for (const auto& a : accounts_) {
    if (!token.empty() && a.token == token) return a;
  }
  return std::nullopt;
}

base::ServerResponse Panel::login(const base::ServerRequest& req) {
  if (auto f = applyFault("login")) return *f;
  auto body = base::parseJson(req.body);
  if (!body || !body->is_object()) return errorAnswer(400, "invalid request");
  std::string login = body->value("login", ""), password = body->value("password", "");
  std::lock_guard lock(mu_);
  for (const auto& a : accounts_) {
    // The login name is compared without regard to ASCII case, and the password exactly. The first
    // matching account wins, and its token and user object (user_login, or else the login name)
    // form the answer.
    if (!base::equalFoldASCII(a.login, login) || a.password != password) continue;
    base::Json user;
    user["id"] = a.userId;
    user["login"] = a.userLogin.value_or(a.login);
    user["keys"] = a.keys;
    base::Json answer;
    answer["token"] = a.token;
    answer["user"] = user;
    return base::ServerResponse::json(200, base::marshal(answer));
  }
  return errorAnswer(401, "invalid login or password");
}

base::ServerResponse Panel::keys(const base::ServerRequest& req) {
  if (auto f = applyFault("keys")) return *f;
  // A request with no authorization header gets "authentication required". A header that carries
  // no known bearer token gets "invalid token".
  if (req.header("authorization").empty()) return errorAnswer(401, "authentication required");
  auto account = accountForBearer(req);
  if (!account) return errorAnswer(401, "invalid token");
  return base::ServerResponse::json(200, base::marshal(account->keys));
}

base::ServerResponse Panel::download(const base::ServerRequest& req) {
  if (auto f = applyFault("download")) return *f;
  // The key reference is one path segment of the raw target: a "/" inside it arrives
  // escaped, so the segment is cut before decoding.
  std::string target = req.target.substr(0, req.target.find('?'));
  const std::string prefix = "/api/client/keys/", suffix = "/download";
  if (!base::hasPrefix(target, prefix) || !base::hasSuffix(target, suffix) ||
      target.size() <= prefix.size() + suffix.size()) {
    return errorAnswer(404, "not found");
  }
  // For "/api/client/keys/My%20Key/download?x=1" the query is dropped, the segment is "My%20Key"
  // and the key reference is "My Key". "a%2Fb" decodes to "a/b", while a raw "/" in the segment is
  // refused with 404.
  std::string segment = target.substr(prefix.size(), target.size() - prefix.size() - suffix.size());
  if (base::contains(segment, "/")) return errorAnswer(404, "not found");
  std::string keyRef = base::percentDecode(segment, false);
  auto account = accountForBearer(req);
  // The path is checked before the token, so a malformed path gets 404 even without credentials.
  if (!account) return errorAnswer(401, "invalid token");
  auto it = account->configs.find(keyRef);
  if (it == account->configs.end()) return errorAnswer(404, "key not found");
  return base::ServerResponse::text(200, it->second);
}

static Registration registration("panel", [](Operator&) { return std::make_unique<Panel>(); });

}  // namespace standin
