/*
 * Holds the process-wide endpoint and token settings. They start from build constants, are then
 * replaced by InitBuildVars arguments, and finally by environment variables, so the environment
 * wins. The update URL and update bearer stay private, and DesktopUpdateURL and
 * DesktopUpdateBearer resolve them on each call. ScopedSettings copies every stored value when
 * built and writes it back when destroyed.
 */
#include "config/settings.h"

#include "base/env.h"
#include "base/strings.h"

namespace config {

std::string KelvoTurnBearer{build::KelvoTurnBearer};
// The trailing '/' is stripped when the value is first set, as in InitBuildVars and the
// PANEL_API_BASE override.
std::string PanelAPIBase{base::trimRight(build::PanelAPIBase, "/")};
std::string RegisterURL{build::RegisterURL};
std::string KelvoTurnConfigURL{build::KelvoTurnConfigURL};
std::string FreeTurnVersion{build::FreeTurnVersion};
std::string FreeTurnBaseURL{build::FreeTurnBaseURL};
std::string RoutesBaseURL{build::RoutesBaseURL};
std::string FreeTurnClientSHA256{build::FreeTurnClientSHA256};
// Only this value is trimmed at start, and nothing in this file replaces it afterwards.
std::string UpdatePublicKey{base::trimSpace(build::UpdatePublicKey)};

namespace {

// Read only through DesktopUpdateURL() and DesktopUpdateBearer().
std::string storedDesktopUpdateURL{build::DesktopUpdateURL};
std::string storedDesktopUpdateBearer{build::DesktopUpdateBearer};

constexpr std::string_view kDesktopUpdatePath = "/api/kelvo-turn/desktop-update";
// A configured URL ending in this older path is replaced by the panel's desktop-update path.
constexpr std::string_view kOlderUpdatePath = "/api/kelvo-turn/update";

void replaceIfSet(std::string& setting, std::string_view value) {
  // Only an empty value keeps the setting; white space counts as content.
  if (!value.empty()) setting = std::string(value);
}

// Applies one environment override when the variable is non-empty.
template <class Treat>
void overrideFrom(const char* variable, std::string& setting, Treat treat) {
  std::string v = base::getenv(variable);
  // treat shapes the variable's value before storing it, for example removing a trailing '/'.
  if (!v.empty()) setting = treat(v);
}

std::string unchanged(const std::string& v) { return v; }
std::string withoutTrailingSlash(const std::string& v) { return base::trimRight(v, "/"); }
std::string trimmed(const std::string& v) { return base::trimSpace(v); }

// PanelAPIBase is a public global that may be assigned directly, so the trailing '/' is stripped
// again here.
std::string panelDesktopUpdateURL() { return base::trimRight(PanelAPIBase, "/") + std::string(kDesktopUpdatePath); }

}  // namespace

void InitBuildVars(std::string_view kelvoTurnBearer, std::string_view panelAPIBase, std::string_view registerURL,
                   std::string_view kelvoTurnConfigURL, std::string_view freeTurnVersion,
                   std::string_view desktopUpdateURL) {
  replaceIfSet(KelvoTurnBearer, kelvoTurnBearer);
  // The panel base has its own branch so that its trailing '/' is removed.
  if (!panelAPIBase.empty()) PanelAPIBase = base::trimRight(panelAPIBase, "/");
  replaceIfSet(RegisterURL, registerURL);
  replaceIfSet(KelvoTurnConfigURL, kelvoTurnConfigURL);
  replaceIfSet(FreeTurnVersion, freeTurnVersion);
  replaceIfSet(storedDesktopUpdateURL, desktopUpdateURL);
  // Overrides are applied last, so an environment variable beats the argument given here.
  applyEnvOverrides();
}

void InitDesktopUpdateBearer(std::string_view token) {
  std::string t = base::trimSpace(token);
  // A blank token keeps the stored one.
  if (!t.empty()) storedDesktopUpdateBearer = t;
}

void applyEnvOverrides() {
  overrideFrom("PANEL_API_BASE", PanelAPIBase, withoutTrailingSlash);
  overrideFrom("REGISTER_URL", RegisterURL, unchanged);
  overrideFrom("KELVOTURN_CONFIG_URL", KelvoTurnConfigURL, unchanged);
  overrideFrom("KELVOTURN_BEARER", KelvoTurnBearer, unchanged);
  overrideFrom("DESKTOP_UPDATE_URL", storedDesktopUpdateURL, unchanged);
  overrideFrom("FREETURN_VERSION", FreeTurnVersion, unchanged);
  overrideFrom("FREETURN_BASE_URL", FreeTurnBaseURL, withoutTrailingSlash);
  overrideFrom("ROUTES_BASE_URL", RoutesBaseURL, withoutTrailingSlash);
  // FreeTurnBaseURL, RoutesBaseURL and FreeTurnClientSHA256 have no InitBuildVars argument, so
  // only these overrides change them.
  overrideFrom("FREETURN_CLIENT_SHA256", FreeTurnClientSHA256, trimmed);
}

std::string DesktopUpdateURL() {
  std::string configured = base::trimSpace(storedDesktopUpdateURL);
  if (configured.empty()) return panelDesktopUpdateURL();
  // The trailing '/' is trimmed before the check, so "…/api/kelvo-turn/update/" also maps to the
  // desktop-update path.
  if (base::hasSuffix(base::trimRight(configured, "/"), kOlderUpdatePath)) return panelDesktopUpdateURL();
  return configured;
}

std::string DesktopUpdateBearer() {
  // The environment is read on every call, so a later DESKTOP_UPDATE_BEARER takes effect; each
  // candidate is trimmed before testing.
  for (std::string candidate : {base::getenv("DESKTOP_UPDATE_BEARER"), storedDesktopUpdateBearer,
                                std::string(build::DesktopUpdateBearerFallback)}) {
    candidate = base::trimSpace(candidate);
    if (!candidate.empty()) return candidate;
  }
  return "";
}

struct ScopedSettings::Saved {
  // The default member initialisers copy the current globals when a ScopedSettings is built.
  std::string kelvoTurnBearer = KelvoTurnBearer, panelAPIBase = PanelAPIBase, registerURL = RegisterURL,
              kelvoTurnConfigURL = KelvoTurnConfigURL, freeTurnVersion = FreeTurnVersion,
              freeTurnBaseURL = FreeTurnBaseURL, routesBaseURL = RoutesBaseURL,
              freeTurnClientSHA256 = FreeTurnClientSHA256, updatePublicKey = UpdatePublicKey,
              desktopUpdateURL = storedDesktopUpdateURL,
              desktopUpdateBearer = storedDesktopUpdateBearer;
};

ScopedSettings::ScopedSettings() : saved_(std::make_unique<Saved>()) {}

ScopedSettings::~ScopedSettings() {
  // Only stored values are restored; environment variables changed in the scope stay changed.
  KelvoTurnBearer = saved_->kelvoTurnBearer;
  PanelAPIBase = saved_->panelAPIBase;
  RegisterURL = saved_->registerURL;
  KelvoTurnConfigURL = saved_->kelvoTurnConfigURL;
  FreeTurnVersion = saved_->freeTurnVersion;
  FreeTurnBaseURL = saved_->freeTurnBaseURL;
  RoutesBaseURL = saved_->routesBaseURL;
  FreeTurnClientSHA256 = saved_->freeTurnClientSHA256;
  UpdatePublicKey = saved_->updatePublicKey;
  storedDesktopUpdateURL = saved_->desktopUpdateURL;
  storedDesktopUpdateBearer = saved_->desktopUpdateBearer;
}

}  // namespace config
