// What GetAppInfo tells the front end: brand, build settings, client asset and folder.
#pragma once

#include <string>

#include "base/json_fwd.h"

namespace app {

struct AppInfo {
  std::string Brand;
  std::string RegisterURL;
  std::string PanelAPIBase;
  std::string KelvoTurnConfigURL;
  std::string FreeTurnVersion;
  std::string ClientAsset;
  std::string WorkDir;
};

base::Json toJson(const AppInfo& info);

}  // namespace app
