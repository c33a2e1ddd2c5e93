// The start-up status record: the phase the bootstrap has reached, published to the
// front end as the "bootstrap" event and through GetBootstrapStatus.
#pragma once

#include <string>

#include "base/json_fwd.h"

namespace app {

struct BootstrapStatus {
  std::string Phase = "idle";
  bool Ready = false;
  std::string Error;
  std::string ConfigFrom;  // "remote", "cache" or "default"; empty until the config phase ends
  bool ProxyRunning = false;
  std::string WorkDir;
  std::string Message;
};

// Every field is always present.
base::Json toJson(const BootstrapStatus& s);

}  // namespace app
