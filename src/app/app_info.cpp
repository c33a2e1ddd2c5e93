/*
 * Turns the AppInfo record into the JSON object GetAppInfo returns, one snake_case key per field;
 * binding.h's toBridge finds this toJson next to AppInfo.
 */
#include "app/app_info.h"

#include "base/json.h"

namespace app {

base::Json toJson(const AppInfo& info) {
  return base::Json{{"brand", info.Brand},
                    {"register_url", info.RegisterURL},
                    {"panel_api_base", info.PanelAPIBase},
                    {"kelvoturn_config_url", info.KelvoTurnConfigURL},
                    {"freeturn_version", info.FreeTurnVersion},
                    {"client_asset", info.ClientAsset},
                    {"work_dir", info.WorkDir}};
}

}  // namespace app
