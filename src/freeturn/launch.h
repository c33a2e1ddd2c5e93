// Turning the user's launch preferences and a relay configuration into the command that
// starts the free-turn client. The template is one line with {placeholders}; it is split
// into arguments first and the values are put inside them, so a value with blanks or
// quotes always stays exactly one argument, whatever quotes the template puts around it.
// The shell launch modes run the template as the shell's command with the values as its
// positional parameters, never as command text. The call link and the obfuscation key
// show as "***" in the display line, the only form that is ever logged.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "prefs/prefs.h"

namespace base {
struct Command;
}

namespace config {
struct KelvoTurnConfig;
}

namespace freeturn {

struct ResolvedLaunch {
  std::string launchTemplate;  // the preference, or the default template when blank
  std::string display;         // the template with shell-quoted values, the link and the key as "***"
  std::string shellLine;       // the template with every placeholder as a positional parameter
  std::vector<std::string> shellValues;  // the values of those parameters, in order
  std::vector<std::string> args;  // the template's arguments with the values; never empty, nor an empty program
  std::string clientPath;
  std::string routesPath;
  std::string listen;  // the configuration's listen address, or 127.0.0.1:9000 when blank; loopback only
  std::string peer;    // the configuration's host, trimmed
  bool pipeRoutes = true;
  std::string workDir;
  prefs::LaunchShell shellMode = prefs::LaunchShell::Direct;
  std::vector<std::string> env;  // KEY=VALUE entries, one per key
};

base::Result<ResolvedLaunch> ResolveLaunch(const config::KelvoTurnConfig& cfg);

// The command that starts the client: the argument vector itself, or in the shell modes
// "sh -c LINE 2>&1 sh VALUE..." (bash alike), the values as the positional parameters.
base::Command LaunchCommand(const ResolvedLaunch& launch);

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
