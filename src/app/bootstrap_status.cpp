/*
 * Turns the start-up status into the JSON sent as the "bootstrap" event and returned by
 * GetBootstrapStatus.
 */
#include "app/bootstrap_status.h"

#include "base/json.h"

namespace app {

base::Json toJson(const BootstrapStatus& s) {
  return base::Json{{"phase", s.Phase},     {"ready", s.Ready},
                    {"error", s.Error},     {"config_from", s.ConfigFrom},
                    {"proxy_running", s.ProxyRunning}, {"work_dir", s.WorkDir},
                    {"message", s.Message}};
}

}  // namespace app
