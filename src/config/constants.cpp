/*
 * Resolves the client asset name: a non-empty FREETURN_CLIENT_ASSET overrides the default.
 */
#include "config/constants.h"

#include "base/env.h"

namespace config {

std::string ClientAssetName() {
  std::string asset = base::getenv("FREETURN_CLIENT_ASSET");
  return asset.empty() ? kDefaultClientAsset : asset;
}

}  // namespace config
