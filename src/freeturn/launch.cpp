/*
 * Resolves a launch in a fixed order: preferences, falling back to the defaults when they fail to
 * load, then the client path, the routes script and the working directory, then the placeholder
 * map built from those and the relay configuration. One template is turned into three outputs: the
 * argument vector, a shell line whose placeholders are positional parameters with their values
 * listed beside it, and a redacted, shell-quoted display line. The listen address is refused
 * unless it is loopback, and the environment is merged last. LaunchCommand only reads a
 * ResolvedLaunch, so ResolveLaunch must succeed before it is called.
 */
#include "freeturn/launch.h"
#include "freeturn/launch_internal.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/parse_int.h"
#include "base/runner.h"
#include "base/strings.h"
#include "config/kelvoturn.h"
#include "freeturn/provision.h"
#include "prefs/prefs.h"
#include "workdir/workdir.h"

// The POSIX process environment, a null-terminated array of "KEY=VALUE" strings that
// processEnvironment copies.
extern char** environ;

namespace freeturn {

namespace {

constexpr const char* kMask = "***";
// Used when cfg.Threads is zero or negative; the same string fills both {threads} and {n}.
constexpr const char* kDefaultThreads = "10";

std::vector<std::string> processEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// "address:port" with an address in 127.0.0.0/8, or "[::1]:port": anything else would
// open the relay's port to the network.
bool isLoopbackListen(std::string_view listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto port = base::parseInt<std::uint16_t>(listen.substr(colon + 1));
  if (!port || *port == 0) return false;
  std::string host(listen.substr(0, colon));
  if (host == "[::1]") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// True for anything stat can reach that is not a directory; a missing path or a stat error gives
// false.
bool isFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

PlaceholderMap placeholderVars(const std::string& clientPath, const std::string& routesPath,
                               const std::string& workDir, const config::KelvoTurnConfig& cfg) {
  std::string threads = cfg.Threads > 0 ? std::to_string(cfg.Threads) : kDefaultThreads;
  return {
      {"client", clientPath},
      {"listen", cfg.LocalListenAddress},
      {"peer", cfg.Host},
      {"link", cfg.PickVKCallLink()},
      {"obf", cfg.Obf},
      {"obf_key", cfg.ObfKey},
      {"threads", threads},
      {"n", threads},
      {"transport", cfg.Transport},
      {"mode", cfg.Mode},
      {"routes", routesPath},
      {"workdir", workDir},
  };
}

// Takes the map by value, so the caller's map keeps the real link and key.
PlaceholderMap redactVars(PlaceholderMap vars) {
  vars["link"] = kMask;
  vars["obf_key"] = kMask;
  return vars;
}

// Each embedded quote becomes '\'' (close, escaped quote, reopen): it's becomes 'it'\''s'. An
// empty value becomes '' so that it still stays one shell word.
std::string shellQuote(std::string_view value) {
  if (value.empty()) return "''";
  return "'" + base::replaceAll(value, "'", "'\\''") + "'";
}

// Braced text that names no entry, or a '{' with no later '}', is copied one character at a time:
// for "{x}" with no "x", the '{' is copied and scanning resumes at 'x'.
std::string substituteTemplate(std::string_view tmpl, const PlaceholderMap& vars, bool quote) {
  // One pass, left to right: inserted text is never looked at again, so a value that holds
  // a placeholder's braced name (a server's obf_key "{link}") stays that value.
  std::string out;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{') {
      if (auto close = tmpl.find('}', i + 1); close != std::string_view::npos) {
        if (auto it = vars.find(std::string(tmpl.substr(i + 1, close - i - 1))); it != vars.end()) {
          out += quote ? shellQuote(it->second) : it->second;
          i = close + 1;
          continue;
        }
      }
    }
    out += tmpl[i++];
  }
  return out;
}

base::Result<ExpandedTemplate> expandTemplate(std::string_view tmpl, const PlaceholderMap& vars) {
  ExpandedTemplate out;
  // Gives each placeholder name a single parameter number, so a name used twice is passed once.
  std::map<std::string, std::size_t> position;  // placeholder name -> its shell parameter
  auto parameter = [&](const std::string& name, const std::string& value) {
    // Numbers follow first use: {client} gets ${1}, then {listen} gets ${2}, and a second {client}
    // reuses ${1}, which leaves two shellValues.
    auto [it, added] = position.try_emplace(name, out.shellValues.size() + 1);
    if (added) out.shellValues.push_back(value);
    return "${" + std::to_string(it->second) + "}";
  };
  std::string token;
  bool inToken = false;  // a quote or a placeholder opened an argument that may stay empty
  char openQuote = 0;
  bool escaped = false;
  for (std::size_t i = 0; i < tmpl.size();) {
    char c = tmpl[i];
    // Placeholders are recognised inside quotes as well; only a preceding backslash keeps the
    // brace literal.
    if (c == '{' && !escaped) {
      if (auto close = tmpl.find('}', i + 1); close != std::string_view::npos) {
        std::string name(tmpl.substr(i + 1, close - i - 1));
        if (auto it = vars.find(name); it != vars.end()) {
          token += it->second;
          inToken = true;
          // The shell sees a parameter, never the value, quoted for where it stands.
          std::string ref = parameter(name, it->second);
          // Inside "..." the bare ${n} already expands as one word. Inside '...' it would not
          // expand, so the single quote is closed, "${n}" inserted and the quote reopened.
          // Unquoted, it is wrapped in double quotes so that the shell neither splits nor globs
          // the value.
          if (openQuote == '"') out.shellLine += ref;
          else if (openQuote == '\'') out.shellLine += "'\"" + ref + "\"'";
          else out.shellLine += "\"" + ref + "\"";
          i = close + 1;
          continue;
        }
      }
    }
    // Blanks separate arguments only outside quotes; this is the blank's length in bytes at i, 0
    // when there is none.
    std::size_t space = openQuote ? 0 : base::spaceLengthAt(tmpl, i);
    if (escaped) {
      token += c;  // the rest of a multi-byte character follows as ordinary bytes
      escaped = false;
    } else if (c == '\\' && openQuote != '\'') {
      escaped = true;
    } else if (openQuote) {
      // Closing a quote does not end the argument: "a"b yields the single argument ab.
      if (c == openQuote) openQuote = 0;
      else token += c;
    } else if (c == '\'' || c == '"') {
      openQuote = c;
      // Marks the argument as opened so that '' or "" still pushes an empty argument.
      inToken = true;
    } else if (space > 0) {
      // A run of blanks yields a single break, and nothing is pushed between blanks unless a quote
      // or a placeholder opened an argument.
      if (inToken || !token.empty()) out.args.push_back(std::move(token));
      token.clear();
      inToken = false;
      out.shellLine += ' ';  // the shell splits where the arguments do, whatever the blank
      i += space;
      continue;
    } else {
      token += c;
    }
    out.shellLine += c;
    ++i;
  }
  if (escaped) return base::fail(base::Error("dangling escape"));
  if (openQuote) return base::fail(base::Error("unclosed quote"));
  // The final argument ends at the end of the template, with the same rule as at a blank.
  if (inToken || !token.empty()) out.args.push_back(std::move(token));
  return out;
}

base::Result<std::vector<std::string>> splitArgs(std::string_view text) {
  // With an empty map no brace is a placeholder, so every brace stays literal text.
  auto expanded = expandTemplate(text, {});
  if (!expanded) return base::fail(expanded.error());
  return std::move(expanded->args);
}

std::vector<std::string> mergeEnv(std::vector<std::string> env, std::string_view extra) {
  for (const auto& raw : base::split(extra, "\n")) {
    std::string line = base::trimSpace(raw);
    if (line.empty() || base::hasPrefix(line, "#") || !base::contains(line, "=")) continue;
    env.push_back(std::move(line));
  }
  // The child sees one value per key: the last one given, as Go's os/exec passes it.
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Walking backwards keeps each key's last entry; reversing restores order by that last position.
  // For [A=1, B=2, A=3] the result is [B=2, A=3]. An entry without '=' uses its whole text as the
  // key.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string key = it->substr(0, it->find('='));
    if (seen.insert(key).second) out.push_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

std::string filepathDir(std::string_view path) {
  // "/opt/ft/client" gives "/opt/ft"; "/client" gives an empty string, because the separator sits
  // at position 0.
  auto pos = path.find_last_of("/\\");
  if (pos == std::string_view::npos) return ".";
  return std::string(path.substr(0, pos));
}

base::Result<std::string> resolveRoutesPath(std::string_view pref) {
  std::string p = base::trimSpace(pref);
  // An empty preference yields ScriptPath()'s result, including its error.
  if (p.empty()) return ScriptPath();
  if (base::hasPrefix(p, "/")) return p;
  if (auto scripts = workdir::ScriptsDir()) {
    std::string candidate = base::cleanPath(base::joinPath(*scripts, p));
    // A name in the scripts directory is used only when such a file exists; otherwise the lookup
    // moves on to the client's directory.
    if (isFile(candidate)) return candidate;
  }
  auto client = ClientPath();
  // Without a known client path, the relative name is cleaned and returned as it stands.
  if (!client) return base::cleanPath(p);
  return base::cleanPath(base::joinPath(base::dirName(*client), p));
}

base::Result<ResolvedLaunch> ResolveLaunch(const config::KelvoTurnConfig& cfg) {
  prefs::Prefs p = prefs::Load().value_or(prefs::Defaults());
  ResolvedLaunch l;
  auto client = ClientPath();
  if (!client) return base::fail(client.error());
  l.clientPath = *client;
  auto routes = resolveRoutesPath(p.FTRoutesPath);
  if (!routes) return base::fail(routes.error());
  l.routesPath = *routes;
  l.workDir = base::trimSpace(p.FTWorkDir);
  // A blank working directory becomes the client's directory.
  if (l.workDir.empty()) l.workDir = filepathDir(l.clientPath);

  PlaceholderMap vars = placeholderVars(l.clientPath, l.routesPath, l.workDir, cfg);
  l.launchTemplate = p.LaunchTemplate();
  l.shellMode = p.ShellMode();
  auto expanded = expandTemplate(l.launchTemplate, vars);
  if (!expanded) return base::failf("parse launch template: %w", expanded.error());
  // args.front() becomes the program, so a template that expands to nothing, or to an empty first
  // word such as "'' --x", is refused.
  if (expanded->args.empty() || expanded->args.front().empty()) {
    return base::fail(base::Error("launch template resolved to empty command"));
  }
  l.args = std::move(expanded->args);
  l.shellLine = std::move(expanded->shellLine);
  l.shellValues = std::move(expanded->shellValues);
  // Built from the redacted map in a separate pass, so the display line never carries the link or
  // the key.
  l.display = substituteTemplate(l.launchTemplate, redactVars(vars), true);

  l.listen = base::trimSpace(cfg.LocalListenAddress);
  // A blank address takes the configuration default, and the loopback check below applies to that
  // default too.
  if (l.listen.empty()) l.listen = config::defaultKelvoTurnConfig().LocalListenAddress;
  if (!isLoopbackListen(l.listen)) {
    return base::failf("relay listen address %q refused: the free-turn client listens on loopback only "
                       "(127.0.0.0/8 or [::1], with a port)",
                       l.listen);
  }
  l.peer = base::trimSpace(cfg.Host);
  l.pipeRoutes = p.PipeRoutes();
  l.env = mergeEnv(processEnvironment(), p.FTExtraEnv);
  return l;
}

base::Command LaunchCommand(const ResolvedLaunch& l) {
  base::Command command;
  command.dir = l.workDir;
  command.env = l.env;
  // Direct mode runs args[0] with the remaining arguments, with no shell involved.
  if (l.shellMode == prefs::LaunchShell::Direct) {
    command.program = l.args.front();
    command.args.assign(l.args.begin() + 1, l.args.end());
    return command;
  }
  command.program = l.shellMode == prefs::LaunchShell::Sh ? "sh" : "bash";
  // The values follow as the shell's positional parameters ($0 names the shell).
  command.args = {"-c", l.shellLine + " 2>&1", command.program};
  command.args.insert(command.args.end(), l.shellValues.begin(), l.shellValues.end());
  return command;
}

base::Json LaunchDefaults() {
  const prefs::Prefs& d = prefs::Defaults();
  base::Json j;
  j["ft_launch_template"] = d.FTLaunchTemplate;
  j["ft_disable_pipe_routes"] = d.FTDisablePipeRoutes;
  j["ft_routes_path"] = d.FTRoutesPath;
  j["ft_work_dir"] = d.FTWorkDir;
  j["ft_shell_mode"] = d.FTShellMode;
  j["ft_extra_env"] = d.FTExtraEnv;
  // Lists the same names that placeholderVars fills.
  j["placeholders"] = "{client} {listen} {peer} {link} {obf} {obf_key} {threads}/{n} {transport} {mode} {routes} {workdir}";
  return j;
}

}  // namespace freeturn
