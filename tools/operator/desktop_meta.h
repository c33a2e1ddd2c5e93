// The desktop-meta endpoints of the operator stand-in. "/api/client/desktop-meta" takes a
// session token of the panel module's accounts; "/api/desktop-meta" takes the build's
// token when one is scripted (any bearer otherwise). Both answer 200 {} and keep every
// record they accept.
//
// Scenario key "desktop_meta":
//   {"build_token": "B", "faults": {"user" | "build": {scripted answer, see panel.h}}}
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "operator/panel.h"
#include "operator/standin.h"

namespace standin {

class DesktopMeta final : public Module {
 public:
  explicit DesktopMeta(Operator& op) : op_(op) {}
  std::string name() const override { return "desktop-meta"; }
  void configure(const base::Json& scenario) override;
  std::vector<Route> routes() override;

  void setBuildToken(std::string token);
  // endpoint: "user" or "build"; nullopt removes the fault.
  void setFault(const std::string& endpoint, std::optional<ScriptedAnswer> answer);
  // The records accepted so far, in order.
  std::vector<base::Json> accepted();

 private:
  base::ServerResponse receive(const base::ServerRequest& req, const std::string& endpoint);

  Operator& op_;
  std::mutex mu_;
  std::string buildToken_;
  std::map<std::string, ScriptedAnswer> faults_;
  std::vector<base::Json> accepted_;
};

}  // namespace standin
