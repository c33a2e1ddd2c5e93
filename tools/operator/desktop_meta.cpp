/*
 * Accepts JSON records on two POST endpoints: the user one checks the bearer token with the
 * "panel" module, the build one checks it against a configured build token. Scenario setup and
 * setters fill the build token and per-endpoint scripted faults under mu_. receive copies both out
 * under the lock, lets a scripted fault answer first, then checks auth, parses the body and
 * appends accepted objects, which accepted() returns as a copy.
 */
#include "operator/desktop_meta.h"

#include "base/json.h"
#include "base/strings.h"

namespace standin {

void DesktopMeta::configure(const base::Json& scenario) {
  // Without a desktop_meta object the current token and faults stay unchanged.
  if (!scenario.is_object() || !scenario.contains("desktop_meta")) return;
  const auto& d = scenario["desktop_meta"];
  // Faults are parsed outside the lock and swapped in whole, replacing all earlier ones.
  std::map<std::string, ScriptedAnswer> faults;
  if (d.contains("faults") && d["faults"].is_object()) {
    for (auto& [endpoint, f] : d["faults"].items()) faults[endpoint] = scriptedAnswerFromJson(f);
  }
  std::lock_guard lock(mu_);
  buildToken_ = d.value("build_token", "");
  faults_ = std::move(faults);
}

std::vector<Route> DesktopMeta::routes() {
  return {
      {"POST", "/api/client/desktop-meta", [this](const base::ServerRequest& r) { return receive(r, "user"); }},
      {"POST", "/api/desktop-meta", [this](const base::ServerRequest& r) { return receive(r, "build"); }},
  };
}

void DesktopMeta::setBuildToken(std::string token) {
  std::lock_guard lock(mu_);
  buildToken_ = std::move(token);
}

void DesktopMeta::setFault(const std::string& endpoint, std::optional<ScriptedAnswer> answer) {
  std::lock_guard lock(mu_);
  if (answer) faults_[endpoint] = *answer;
  else faults_.erase(endpoint);
}

std::vector<base::Json> DesktopMeta::accepted() {
  std::lock_guard lock(mu_);
  return accepted_;
}

base::ServerResponse DesktopMeta::receive(const base::ServerRequest& req, const std::string& endpoint) {
  std::optional<ScriptedAnswer> fault;
  std::string buildToken;
  {
    std::lock_guard lock(mu_);
    // Copies are taken under the lock so the rest runs without holding mu_.
    if (auto it = faults_.find(endpoint); it != faults_.end()) fault = it->second;
    buildToken = buildToken_;
  }
  if (fault) {
    // A fault for which answerFor yields nothing falls through to normal handling.
    if (auto answer = answerFor(*fault)) return *answer;
  }
  std::string auth = req.header("authorization");
  // "Bearer abc" gives "abc"; any other header gives "".
  std::string token = base::hasPrefix(auth, "Bearer ") ? auth.substr(7) : "";
  bool allowed = false;
  if (endpoint == "user") {
    auto* panel = op_.module<Panel>("panel");
    allowed = panel != nullptr && panel->knowsToken(token);
  } else {
    // An empty build token lets any header starting with "Bearer" through, even "Bearer" alone.
    allowed = base::hasPrefix(auth, "Bearer") && (buildToken.empty() || token == buildToken);
  }
  if (!allowed) return base::ServerResponse::json(401, R"({"error":"unauthorized"})");
  auto record = base::parseJson(req.body);
  // Valid JSON that is not an object, such as [1], also gets 400.
  if (!record || !record->is_object()) return base::ServerResponse::json(400, R"({"error":"invalid record"})");
  {
    std::lock_guard lock(mu_);
    accepted_.push_back(*record);
  }
  return base::ServerResponse::json(200, "{}");
}

static Registration registration("desktop-meta", [](Operator& op) { return std::make_unique<DesktopMeta>(op); });

}  // namespace standin
