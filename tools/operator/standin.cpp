/*
 * Builds one module from each registered factory and gathers their routes at construction. Each
 * request is recorded, then dispatched to the route with the longest matching path. Two control
 * paths under /_standin list the recorded requests and apply a new scenario.
 */
#include "operator/standin.h"

#include "base/json.h"
#include "base/strings.h"

namespace standin {

namespace {
std::map<std::string, ModuleFactory>& factories() {
  // A function-local static is built on first use, so registrations from other files' static
  // objects work in whatever order those objects are initialised.
  static std::map<std::string, ModuleFactory> f;
  return f;
}
}  // namespace

Registration::Registration(const std::string& name, ModuleFactory factory) {
  factories()[name] = std::move(factory);
}

Operator::Operator() {
  // Modules are created in the registry's name order, and their routes are read only here. Routes
  // a module would return later are never seen.
  for (auto& [name, make] : factories()) {
    auto m = make(*this);
    for (auto& r : m->routes()) routes_.push_back(std::move(r));
    modules_.push_back(std::move(m));
  }
}

Operator::~Operator() { stop(); }

base::Result<void> Operator::start(const std::string& host, int port) {
  server_ = std::make_unique<base::HttpServer>([this](const base::ServerRequest& r) { return handle(r); });
  return server_->listen(host, port);
}

void Operator::stop() {
  if (server_) server_->stop();
}

std::string Operator::baseURL() const { return server_ ? server_->baseURL() : ""; }

void Operator::configure(const base::Json& scenario) {
  std::lock_guard lock(mu_);
  for (auto& m : modules_) m->configure(scenario);
}

Module* Operator::module(const std::string& name) {
  std::lock_guard lock(mu_);
  for (auto& m : modules_) {
    if (m->name() == name) return m.get();
  }
  return nullptr;
}

std::vector<RecordedRequest> Operator::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> Operator::requestsTo(const std::string& path) {
  std::vector<RecordedRequest> out;
  // requests() copies the list under the lock, so the filter runs without holding it.
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void Operator::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

base::ServerResponse Operator::handle(const base::ServerRequest& req) {
  // Control requests are answered before recording, so they never appear in the recorded list.
  if (req.path == "/_standin/requests" && req.method == "GET") {
    base::Json list = base::Json::array();
    for (const auto& r : requests()) {
      list.push_back({{"method", r.method}, {"path", r.path}, {"target", r.target}, {"headers", r.headers},
                      {"body", r.body}});
    }
    return base::ServerResponse::json(200, base::marshal(list));
  }
  if (req.path == "/_standin/scenario" && req.method == "PUT") {
    auto j = base::parseJson(req.body);
    if (!j) return base::ServerResponse::json(400, R"({"error":"invalid scenario"})");
    configure(*j);
    return base::ServerResponse::json(200, "{}");
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back({req.method, req.path, req.target, req.headers, req.body});
  }
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    // "/api/client/keys/x/download" matches only the prefix route "/api/client/keys/", not the
    // exact "/api/client/keys". When several routes match, the longest path wins, and a GET route
    // also answers HEAD.
    bool match = r.path == req.path || (base::hasSuffix(r.path, "/") && base::hasPrefix(req.path, r.path));
    if (!match) continue;
    if (r.method != req.method && !(r.method == "GET" && req.method == "HEAD")) continue;
    if (!best || r.path.size() > best->path.size()) best = &r;
  }
  if (!best) return base::ServerResponse::json(404, R"({"error":"not found"})");
  return best->handler(req);
}

}  // namespace standin
