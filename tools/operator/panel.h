// The panel API of the operator stand-in: sign-in, key list and key download for scripted
// accounts, and scripted failures of every form the client must survive (JSON error
// bodies, HTML pages, empty bodies, slow answers).
//
// Scenario key "panel":
//   {"accounts": [{"login": "alice", "password": "pw", "token": "tok-a", "user_id": 7,
//                  "user_login": "Alice",            // login in the answer; default: login
//                  "keys": [ {key objects as the panel sends them} ],
//                  "configs": {"key name": "WireGuard config text"}}],
//    "faults": {"login" | "keys" | "download": {"status": 502, "body": "...",
//               "content_type": "text/html", "delay_ms": 0}}}
// A fault with status 0 only delays the normal answer.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "operator/standin.h"

namespace standin {

struct PanelAccount {
  std::string login;
  std::string password;
  std::string token;
  std::int64_t userId = 1;
  std::optional<std::string> userLogin;
  base::Json keys = base::Json::array();
  std::map<std::string, std::string> configs;
};

// An answer that replaces the normal one; with status 0 it only delays the normal one.
struct ScriptedAnswer {
  int status = 0;
  std::string body;
  std::string contentType = "application/json";
  int delayMs = 0;
};

// The scripted answer, after its delay; nullopt when the normal answer should follow.
std::optional<base::ServerResponse> answerFor(const ScriptedAnswer& a);
// {"status": 502, "body": "...", "content_type": "text/html", "delay_ms": 0}
ScriptedAnswer scriptedAnswerFromJson(const base::Json& j);

class Panel final : public Module {
 public:
  std::string name() const override { return "panel"; }
  void configure(const base::Json& scenario) override;
  std::vector<Route> routes() override;

  void setAccounts(std::vector<PanelAccount> accounts);
  // True when `token` is the session token of a scripted account.
  bool knowsToken(const std::string& token);
  // endpoint: "login", "keys" or "download"; nullopt removes the fault.
  void setFault(const std::string& endpoint, std::optional<ScriptedAnswer> fault);

 private:
  std::optional<base::ServerResponse> applyFault(const std::string& endpoint);
  std::optional<PanelAccount> accountForBearer(const base::ServerRequest& req);
  base::ServerResponse login(const base::ServerRequest& req);
  base::ServerResponse keys(const base::ServerRequest& req);
  base::ServerResponse download(const base::ServerRequest& req);

  std::mutex mu_;
  std::vector<PanelAccount> accounts_;
  std::map<std::string, ScriptedAnswer> faults_;
};

}  // namespace standin
