/*
 * Serves one stored JSON configuration per service name to requests that carry the configured
 * bearer token. An optional fixed answer overrides every lookup. The state lives under mu_ and
 * changes through configure or the setters.
 */
#include "operator/relay_config.h"

#include "base/json.h"

namespace standin {

namespace {
Registration reg("relay-config", [](Operator&) { return std::make_unique<RelayConfig>(); });
}

void RelayConfig::configure(const base::Json& scenario) {
  if (!scenario.contains("relay_config")) return;
  const auto& s = scenario["relay_config"];
  std::lock_guard lock(mu_);
  // The bearer is kept when absent and the services are replaced only when given. Every
  // "relay_config" scenario clears the fixed answer unless it sets one again.
  if (s.contains("bearer")) bearer_ = s["bearer"].get<std::string>();
  if (s.contains("services")) {
    services_.clear();
    for (const auto& [name, config] : s["services"].items()) services_[name] = config;
  }
  answer_.reset();
  if (s.contains("answer")) {
    answer_ = {s["answer"].value("status", 200), s["answer"].value("body", std::string())};
  }
}

std::vector<Route> RelayConfig::routes() {
  return {{"GET", kPath, [this](const base::ServerRequest& r) { return serve(r); }}};
}

void RelayConfig::setBearer(std::string bearer) {
  std::lock_guard lock(mu_);
  bearer_ = std::move(bearer);
}

void RelayConfig::setService(const std::string& service, base::Json config) {
  std::lock_guard lock(mu_);
  services_[service] = std::move(config);
}

void RelayConfig::setAnswer(int status, std::string body) {
  std::lock_guard lock(mu_);
  answer_ = {status, std::move(body)};
}

void RelayConfig::clearAnswer() {
  std::lock_guard lock(mu_);
  answer_.reset();
}

base::ServerResponse RelayConfig::serve(const base::ServerRequest& req) {
  std::lock_guard lock(mu_);
  // An empty bearer rejects every request.
  if (bearer_.empty() || req.header("authorization") != "Bearer " + bearer_) {
    return base::ServerResponse::json(401, R"({"error":"unauthorized"})");
  }
  if (answer_) return base::ServerResponse::json(answer_->first, answer_->second);
  auto q = req.query.find("service_name");
  // Without a service_name query the lookup uses "", the default service.
  std::string service = q == req.query.end() ? "" : q->second;
  auto it = services_.find(service);
  if (it == services_.end()) return base::ServerResponse::json(404, R"({"error":"unknown service"})");
  return base::ServerResponse::json(200, base::marshal(it->second));
}

}  // namespace standin
