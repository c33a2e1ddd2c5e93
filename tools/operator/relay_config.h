// The relay-configuration endpoint of the operator stand-in: one configuration per
// service, answered only to the right bearer token.
//
// Scenario key "relay_config":
//   {"bearer": "...", "services": {"": {...default...}, "s1": {...}},
//    "answer": {"status": 500, "body": "..."}}   // optional: every authorised request gets this
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "operator/standin.h"

namespace standin {

class RelayConfig final : public Module {
 public:
  static constexpr const char* kPath = "/api/kelvo-turn/config";
  static constexpr const char* kDefaultBearer = "standin-relay-bearer-000000";

  std::string name() const override { return "relay-config"; }
  void configure(const base::Json& scenario) override;
  std::vector<Route> routes() override;

  void setBearer(std::string bearer);
  // The configuration served for `service` ("" is the default service), sent as given.
  void setService(const std::string& service, base::Json config);
  // Every authorised request gets this status and body until clearAnswer().
  void setAnswer(int status, std::string body);
  void clearAnswer();

 private:
  base::ServerResponse serve(const base::ServerRequest& req);

  std::mutex mu_;
  std::string bearer_ = kDefaultBearer;
  std::map<std::string, base::Json> services_;
  std::optional<std::pair<int, std::string>> answer_;
};

}  // namespace standin
