/*
 * Reads, normalises, caches and writes the preferences record. The free functions convert between
 * the record and JSON and fold every field into its allowed set. Store puts a lock-guarded cache
 * over one file; the first successful load fills it and each save that is not overtaken replaces
 * it. Writes go through encodeFile, which leaves out the legacy flag, so a saved file has the nine
 * keys. The process-wide store and the Load, Save and WireGuardMode wrappers all lead to that
 * single Store.
 */
#include "prefs/prefs.h"

#include <array>

#include "base/enum_names.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "workdir/workdir.h"

namespace prefs {

namespace {

// The word for each shell mode, looked up both ways by toString and launchShellFromString; a word
// outside these three has no value.
constexpr std::array<base::EnumName<LaunchShell>, 3> kLaunchShells{{
    {LaunchShell::Direct, "direct"},
    {LaunchShell::Sh, "sh"},
    {LaunchShell::Bash, "bash"},
}};

// JSON type names as a reader of the file would call them.
std::string typeName(const base::Json& v) {
  // Integer, unsigned and floating kinds all fall to the default and read as "number".
  switch (v.type()) {
    case base::Json::value_t::object: return "object";
    case base::Json::value_t::array: return "array";
    case base::Json::value_t::string: return "string";
    case base::Json::value_t::boolean: return "boolean";
    case base::Json::value_t::null: return "null";
    default: return "number";
  }
}

// Leaves `into` untouched when the key is absent or null, so the caller's earlier value (a default
// or a base record) survives.
base::Result<void> decodeString(const base::Json& j, const char* key, std::string& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::failf("%q must be a string, not %s", key, typeName(*it));
  into = it->get<std::string>();
  return {};
}

base::Result<void> decodeBool(const base::Json& j, const char* key, bool& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return base::failf("%q must be true or false, not %s", key, typeName(*it));
  into = it->get<bool>();
  return {};
}

// The file holds exactly these nine keys, every one always written: the bridge record
// without its omit-when-empty flag.
std::string encodeFile(const Prefs& p) {
  // toJson writes "force_embedded_wg" only when set; erasing it here keeps it out of the file even
  // for a record that was not normalised.
  base::Json j = toJson(p);
  j.erase("force_embedded_wg");
  return base::marshalIndent(j);
}

}  // namespace

// A function-local static, built once on first use, so every caller shares the same instance.
const Prefs& Defaults() {
  static const Prefs defaults;
  return defaults;
}

std::string Prefs::LaunchTemplate() const {
  std::string t = base::trimSpace(FTLaunchTemplate);
  return t.empty() ? std::string(kDefaultLaunchTemplate) : t;
}

std::string_view toString(LaunchShell shell) { return base::nameOf<LaunchShell>(kLaunchShells, shell); }

std::optional<LaunchShell> launchShellFromString(std::string_view text) {
  return base::valueOf<LaunchShell>(kLaunchShells, text);
}

LaunchShell Prefs::ShellMode() const {
  // Lower-cased after trimming, so " Bash -c" matches "bash -c" and gives Bash; any other text,
  // "zsh" say, gives Direct.
  std::string m = base::toLowerASCII(base::trimSpace(FTShellMode));
  if (m == "sh" || m == "sh -c") return LaunchShell::Sh;
  if (m == "bash" || m == "bash -c") return LaunchShell::Bash;
  return LaunchShell::Direct;
}

Prefs Prefs::ResetFreeTurnLaunch() const {
  Prefs p = *this;
  const Prefs& d = Defaults();
  p.FTLaunchTemplate = d.FTLaunchTemplate;
  p.FTDisablePipeRoutes = d.FTDisablePipeRoutes;
  p.FTRoutesPath = d.FTRoutesPath;
  p.FTWorkDir = d.FTWorkDir;
  p.FTShellMode = d.FTShellMode;
  p.FTExtraEnv = d.FTExtraEnv;
  return p;
}

// For example " External " gives "external", while "" or "wg" gives "embedded" when forced and
// "auto" otherwise.
std::string NormalizeWireGuardMode(std::string_view mode, bool forceEmbedded) {
  // The allowed names hold no letter whose lower case differs between ASCII and Unicode.
  std::string m = base::toLowerASCII(base::trimSpace(mode));
  if (m == "auto" || m == "embedded" || m == "external") return m;
  return forceEmbedded ? "embedded" : "auto";
}

Prefs normalize(Prefs p) {
  // Case-sensitive: "Light" becomes "dark", and any language other than "ru" becomes "en".
  if (p.Theme != "light") p.Theme = "dark";
  if (p.Lang != "ru") p.Lang = "en";
  p.WireGuardMode = NormalizeWireGuardMode(p.WireGuardMode, p.ForceEmbeddedWG);
  // Cleared once folded into the mode, so a normalised record never carries the flag into toJson.
  p.ForceEmbeddedWG = false;
  if (base::trimSpace(p.FTLaunchTemplate).empty()) p.FTLaunchTemplate = std::string(kDefaultLaunchTemplate);
  // Rewrites the free-form text as the canonical word, e.g. "sh -c" becomes "sh".
  p.FTShellMode = toString(p.ShellMode());
  return p;
}

base::Json toJson(const Prefs& p) {
  base::Json j;
  j["theme"] = p.Theme;
  j["lang"] = p.Lang;
  j["wireguard_mode"] = p.WireGuardMode;
  if (p.ForceEmbeddedWG) j["force_embedded_wg"] = true;
  j["ft_launch_template"] = p.FTLaunchTemplate;
  j["ft_disable_pipe_routes"] = p.FTDisablePipeRoutes;
  j["ft_routes_path"] = p.FTRoutesPath;
  j["ft_work_dir"] = p.FTWorkDir;
  j["ft_shell_mode"] = p.FTShellMode;
  j["ft_extra_env"] = p.FTExtraEnv;
  return j;
}

base::Result<Prefs> fromJson(const base::Json& j, Prefs p) {
  if (j.is_null()) return p;
  if (!j.is_object()) return base::failf("preferences must be a JSON object, not %s", typeName(j));
  // The list's elements are evaluated left to right, so every key is decoded before any check; the
  // first failure in this order is the one returned.
  for (auto r : {decodeString(j, "theme", p.Theme), decodeString(j, "lang", p.Lang),
                 decodeString(j, "wireguard_mode", p.WireGuardMode),
                 decodeBool(j, "force_embedded_wg", p.ForceEmbeddedWG),
                 decodeString(j, "ft_launch_template", p.FTLaunchTemplate),
                 decodeBool(j, "ft_disable_pipe_routes", p.FTDisablePipeRoutes),
                 decodeString(j, "ft_routes_path", p.FTRoutesPath), decodeString(j, "ft_work_dir", p.FTWorkDir),
                 decodeString(j, "ft_shell_mode", p.FTShellMode), decodeString(j, "ft_extra_env", p.FTExtraEnv)}) {
    if (!r) return base::fail(r.error());
  }
  return p;
}

Store::Store(DirFunc dir) : dir_(std::move(dir)) {}

base::Result<std::string> Store::path() {
  // The directory function runs on each call; only the preferences are cached, not the path.
  auto dir = dir_();
  if (!dir) return base::fail(dir.error());
  return base::joinPath(*dir, kFileName);
}

base::Result<Prefs> Store::load() {
  // Held across the file read, so concurrent first loads read the file once and the rest get the
  // cache.
  std::lock_guard lock(mu_);
  if (cache_) return *cache_;
  auto file = path();
  if (!file) return base::fail(file.error());
  auto text = base::readOwnFile(*file);
  if (!text) {
    if (!base::isNotExist(text.error())) {
      // A file refused as root (not the program's own) is left where it is.
      base::logf("prefs: %v — the defaults apply", text.error());
      return base::fail(text.error());
    }
    // A missing file is not an error: the defaults are cached and no file is written.
    cache_ = Defaults();
    return *cache_;
  }
  auto json = base::parseJson(*text);
  // Parse and decode failures are returned without caching, so the next call tries the file again.
  if (!json) return base::failf("decode %s: %w", *file, json.error());
  auto decoded = fromJson(*json);
  if (!decoded) return base::failf("decode %s: %w", *file, decoded.error());
  cache_ = normalize(std::move(*decoded));
  return *cache_;
}

base::Result<void> Store::save(const Prefs& p) {
  // The ticket is drawn before waiting on writeMu_. With A drawing 1 and B drawing 2, if B writes
  // first lastWritten_ becomes 2; A then sees 1 < 2 and returns success without writing.
  const std::uint64_t ticket = ++lastCalled_;
  Prefs n = normalize(p);
  auto file = path();
  if (!file) return base::fail(file.error());
  std::lock_guard write(writeMu_);
  if (ticket < lastWritten_) return {};
  // The cache is replaced only after a successful write, so on failure it still matches the file.
  if (auto w = base::writeFileAtomic(*file, encodeFile(n), base::kPublicFile); !w) return w;
  lastWritten_ = ticket;
  // Taken while writeMu_ is held; load never takes writeMu_, so this order cannot deadlock with
  // it.
  std::lock_guard lock(mu_);
  cache_ = std::move(n);
  return {};
}

std::string Store::wireGuardMode() {
  auto p = load();
  if (!p) return "auto";
  // A loaded record is already normalised, so folding it again yields the mode it holds.
  return NormalizeWireGuardMode(p->WireGuardMode, p->ForceEmbeddedWG);
}

Store& store() {
  // Built on first call; its directory function defers to workdir::Path on every path lookup.
  static Store s([] { return workdir::Path(); });
  return s;
}

base::Result<Prefs> Load() { return store().load(); }
base::Result<void> Save(const Prefs& p) { return store().save(p); }
std::string WireGuardMode() { return store().wireGuardMode(); }

}  // namespace prefs
