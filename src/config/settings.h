// Build settings: the operator's endpoints and tokens, fixed when the executable is built
// (config::build, generated from src/config/CMakeLists.txt) and overridable from the
// environment at start. The entry function fixes them with InitBuildVars and
// InitDesktopUpdateBearer before any other thread exists; afterwards they are read-only.
//
// The two tokens are operator secrets: never log them, write them to files or hand them
// to the front end.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/build_settings.h"

namespace config {

// Process-wide values, read directly by their users.
extern std::string KelvoTurnBearer;       // KELVOTURN_BEARER
extern std::string PanelAPIBase;          // PANEL_API_BASE, stored without trailing "/"
extern std::string RegisterURL;           // REGISTER_URL
extern std::string KelvoTurnConfigURL;    // KELVOTURN_CONFIG_URL
extern std::string FreeTurnVersion;       // FREETURN_VERSION
extern std::string FreeTurnBaseURL;       // FREETURN_BASE_URL, without trailing "/"
extern std::string RoutesBaseURL;         // ROUTES_BASE_URL, without trailing "/"
extern std::string FreeTurnClientSHA256;  // FREETURN_CLIENT_SHA256, trimmed
// The key that must sign the update manifest (base64), empty for none. Fixed at build:
// no environment variable replaces it.
extern std::string UpdatePublicKey;

// Replaces each setting whose given value is non-empty (white space counts as content;
// the panel base loses its trailing "/"), then applies the environment overrides.
void InitBuildVars(std::string_view kelvoTurnBearer, std::string_view panelAPIBase, std::string_view registerURL,
                   std::string_view kelvoTurnConfigURL, std::string_view freeTurnVersion,
                   std::string_view desktopUpdateURL);
// Stores the update token when it is non-blank after trimming.
void InitDesktopUpdateBearer(std::string_view token);
// The environment overrides; each applies only when its variable is non-empty.
void applyEnvOverrides();

// The update endpoint, derived on every call: the configured URL, or the panel base's
// "/api/kelvo-turn/desktop-update" when it is blank or names the older update endpoint.
std::string DesktopUpdateURL();
// The update token, derived on every call: DESKTOP_UPDATE_BEARER, the stored token, the
// build's fallback token; the first that is non-blank.
std::string DesktopUpdateBearer();

// Saves every setting and puts it back when it goes out of scope (tests).
class ScopedSettings {
 public:
  ScopedSettings();
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace config
