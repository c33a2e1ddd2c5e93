// Stand-in for the operator's servers, on loopback: the panel API, the relay
// configuration, desktop updates, desktop-meta, and the free-turn downloads. Each area is
// a module in its own file that registers its routes; every request is recorded so tests
// can assert on what the client sent. Usable in process (tests) and as the program
// kelvo-operator-standin.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http_server.h"
#include "base/json_fwd.h"

namespace standin {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string body;
};

class Operator;

// A route answers requests whose method matches and whose path equals `path`, or starts
// with it when `path` ends with "/".
struct Route {
  std::string method;
  std::string path;
  std::function<base::ServerResponse(const base::ServerRequest&)> handler;
};

// A module reads its part of the scenario and adds routes. Scenario changes at run time go
// through the module's own setters (tests in process) or PUT /_standin/scenario.
class Module {
 public:
  virtual ~Module() = default;
  virtual std::string name() const = 0;
  // `scenario` is the whole scenario object; a module reads its own key.
  virtual void configure(const base::Json& scenario) = 0;
  virtual std::vector<Route> routes() = 0;
};

using ModuleFactory = std::function<std::unique_ptr<Module>(Operator&)>;

// Modules register themselves from their own file:
//   static standin::Registration reg("panel", [](Operator& op) { return std::make_unique<Panel>(op); });
struct Registration {
  Registration(const std::string& name, ModuleFactory factory);
};

class Operator {
 public:
  Operator();
  ~Operator();

  base::Result<void> start(const std::string& host = "127.0.0.1", int port = 0);
  void stop();
  std::string baseURL() const;

  // Replaces the scenario of every module (each reads its own key).
  void configure(const base::Json& scenario);
  Module* module(const std::string& name);
  template <class M>
  M* module(const std::string& name) {
    return dynamic_cast<M*>(module(name));
  }

  std::vector<RecordedRequest> requests();
  std::vector<RecordedRequest> requestsTo(const std::string& path);
  void clearRequests();

 private:
  base::ServerResponse handle(const base::ServerRequest& req);

  std::mutex mu_;
  std::vector<std::unique_ptr<Module>> modules_;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> requests_;
  std::unique_ptr<base::HttpServer> server_;
};

}  // namespace standin
