// The user's choices that survive a restart: theme, language, WireGuard mode and the
// launch settings of the free-turn client. They live in "prefs.json" at the top of the
// working directory; the file is read once, every value is normalised into its allowed
// set and the result is cached for the rest of the run. Other packages never read the
// file themselves: they call Load, Save and WireGuardMode.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"

namespace prefs {

inline constexpr std::string_view kFileName = "prefs.json";
inline constexpr std::string_view kDefaultLaunchTemplate =
    "{client} -listen {listen} -peer {peer} -link {link} -obf-profile {obf} -obf-key {obf_key} "
    "-n {threads} -transport {transport} -mode {mode} -debug";

// How the free-turn client is launched: directly, or as a line run by "sh -c" or "bash -c".
// The preference holds the word ("direct", "sh", "bash").
enum class LaunchShell { Direct, Sh, Bash };
std::string_view toString(LaunchShell shell);
// The exact word, else nothing.
std::optional<LaunchShell> launchShellFromString(std::string_view text);

struct Prefs {
  std::string Theme = "dark";          // "dark" or "light"
  std::string Lang = "ru";             // "ru" or "en"
  std::string WireGuardMode = "auto";  // "auto", "embedded" or "external"
  // Older files only: turns a missing or unknown mode into "embedded". Read, never written.
  bool ForceEmbeddedWG = false;
  std::string FTLaunchTemplate = std::string(kDefaultLaunchTemplate);
  bool FTDisablePipeRoutes = false;
  std::string FTRoutesPath;   // absolute, or a name inside "scripts"; empty: the downloaded one
  std::string FTWorkDir;      // empty: the folder of the client executable
  std::string FTShellMode = "direct";  // "direct", "sh" or "bash"
  std::string FTExtraEnv;     // KEY=VALUE lines

  // The template trimmed, or the default one when that leaves nothing.
  std::string LaunchTemplate() const;
  bool PipeRoutes() const { return !FTDisablePipeRoutes; }
  // FTShellMode read leniently ("Bash -c" is Bash); anything unknown is Direct.
  LaunchShell ShellMode() const;
  // A copy with the six launch fields back at their defaults.
  Prefs ResetFreeTurnLaunch() const;

  bool operator==(const Prefs&) const = default;
};

// The one record of defaults.
const Prefs& Defaults();

// "auto", "embedded" or "external"; an unknown mode becomes "embedded" when forced.
std::string NormalizeWireGuardMode(std::string_view mode, bool forceEmbedded);
// Every value into its set; ForceEmbeddedWG is folded into the mode and cleared.
Prefs normalize(Prefs p);

// The record as the front end reads it: the fields in order, "force_embedded_wg" only
// when set.
base::Json toJson(const Prefs& p);
// Decodes a JSON object over `base`: missing keys and nulls keep its values, unknown keys
// are ignored, a value of the wrong type is an error. No normalisation.
base::Result<Prefs> fromJson(const base::Json& j, Prefs base = Defaults());

// The cached preferences of one working directory. The process uses one (below); tests
// make their own.
class Store {
 public:
  // Resolves the working directory, creating it if needed.
  using DirFunc = std::function<base::Result<std::string>()>;
  explicit Store(DirFunc dir);

  // The cached record, else the file normalised (and cached), else the defaults when the
  // file does not exist (cached too). On any other failure the error, nothing cached:
  // callers use Defaults() then, and the next call reads the file again.
  base::Result<Prefs> load();
  // Normalises, writes the file whole (a failure leaves the old file) and then caches.
  // Saves take effect in the order they were called: one that is overtaken by a later
  // call while it waits (each bridge call runs on its own thread) is dropped, successfully,
  // so an older value never replaces a newer one.
  base::Result<void> save(const Prefs& p);
  // The effective mode; "auto" when the preferences cannot be loaded.
  std::string wireGuardMode();

 private:
  base::Result<std::string> path();

  DirFunc dir_;
  std::mutex mu_;       // guards cache_; held by load for the whole read, by save only to swap
  std::mutex writeMu_;  // orders concurrent saves so the cache ends as the file does
  std::optional<Prefs> cache_;
  std::atomic<std::uint64_t> lastCalled_{0};  // the ticket of the latest save called
  std::uint64_t lastWritten_ = 0;             // guarded by writeMu_
};

// The process-wide store over workdir::Path().
Store& store();

// Load: on error the defaults apply, as in Load().value_or(Defaults()).
base::Result<Prefs> Load();
base::Result<void> Save(const Prefs& p);
std::string WireGuardMode();

}  // namespace prefs
