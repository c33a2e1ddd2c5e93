// Turning the user's launch preferences and a relay configuration into the command that
// starts the free-turn client. The template is one line with {placeholders}; every value
// is shell-quoted into it and the line is split back into arguments, so a value with
// blanks or quotes always stays one argument. The call link and the obfuscation key show
// as "***" in the display line, the only form that is ever logged.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "prefs/prefs.h"

namespace config {
struct KelvoTurnConfig;
}

namespace freeturn {

struct ResolvedLaunch {
  std::string launchTemplate;  // the preference, or the default template when blank
  std::string display;         // like shellLine with the link and the key as "***"
  std::string shellLine;       // the template with every placeholder shell-quoted in
  std::vector<std::string> args;  // shellLine split; never empty, nor an empty program
  std::string clientPath;
  std::string routesPath;
  std::string listen;  // the configuration's listen address, or 127.0.0.1:9000 when blank
  std::string peer;    // the configuration's host, trimmed
  bool pipeRoutes = true;
  std::string workDir;
  prefs::LaunchShell shellMode = prefs::LaunchShell::Direct;
  std::vector<std::string> env;  // KEY=VALUE entries, one per key
};

base::Result<ResolvedLaunch> ResolveLaunch(const config::KelvoTurnConfig& cfg);

// The values of the launch settings' defaults and the placeholder list, as the front-end
// bridge hands them out.
base::Json LaunchDefaults();

using PlaceholderMap = std::map<std::string, std::string>;

PlaceholderMap placeholderVars(const std::string& clientPath, const std::string& routesPath,
                               const std::string& workDir, const config::KelvoTurnConfig& cfg);
// The same map with "link" and "obf_key" as "***".
PlaceholderMap redactVars(PlaceholderMap vars);
std::string shellQuote(std::string_view value);

}  // namespace freeturn
