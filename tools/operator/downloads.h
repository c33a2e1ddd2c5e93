// The free-turn client and routes script downloads of the operator stand-in: real bytes
// under the two base paths, and modes that fail, trickle or cut a download.
//
// Client URL:  <base>/free-turn/releases/download/<version>/<asset>
// Routes URL:  <base>/free-turn/scripts/routes-macos.sh
//
// Scenario key "downloads":
//   {"clients": {"v1.8.0/client-darwin-amd64": {"file": "/path"} | {"body": "..."}},
//    "routes_script": {"file": "/path"} | {"body": "..."},
//    "client_mode": {"mode": "ok|fail|slow|truncate", "status": 503, "body": "...",
//                    "chunk_delay_ms": 50, "cut_at": 100},
//    "routes_mode": {...the same...}}
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "operator/standin.h"

namespace standin {

class Downloads final : public Module {
 public:
  static constexpr const char* kClientBasePath = "/free-turn/releases/download";
  static constexpr const char* kRoutesBasePath = "/free-turn/scripts";
  static constexpr const char* kRoutesScriptName = "routes-macos.sh";

  struct Mode {
    enum Kind { Ok, Fail, Slow, Truncate } kind = Ok;
    int status = 503;                  // Fail
    std::string body = "service unavailable";  // Fail
    int chunkDelayMs = 50;             // Slow: pause between 4 KiB chunks
    std::optional<std::size_t> cutAt;  // Truncate: bytes sent before the connection closes (default half)
  };

  std::string name() const override { return "downloads"; }
  void configure(const base::Json& scenario) override;
  std::vector<Route> routes() override;

  void setClient(const std::string& version, const std::string& asset, std::string bytes);
  void setRoutesScript(std::string bytes);
  void setClientMode(Mode mode);
  void setRoutesMode(Mode mode);

 private:
  base::ServerResponse serve(const std::optional<std::string>& bytes, const Mode& mode);

  std::mutex mu_;
  std::map<std::string, std::string> clients_;  // "<version>/<asset>" -> bytes
  std::optional<std::string> routesScript_;
  Mode clientMode_, routesMode_;
};

}  // namespace standin
