/*
 * Decides at start whether this process re-launches itself as root, and does the re-launch. The
 * skip rules are checked first, then password-less sudo, then the macOS administrator prompt
 * through osascript. Both re-launches run the resolved executable with the same arguments. A
 * launched copy makes the callers end this process; a failure lets start-up go on unprivileged.
 */
#include "osutil/elevation.h"
#include "osutil/elevation_internal.h"

#include <climits>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/runner.h"
#include "base/strings.h"

namespace osutil {

namespace {

constexpr const char* kSudo = "/usr/bin/sudo";
constexpr const char* kOsascript = "/usr/bin/osascript";

// Temporary executables of our tool chain: CMake's try-compile programs ("cmTC_1a2b3")
// and its scratch build folder. Elevating those would prompt at every configure.
constexpr std::string_view kToolProgramMarker = "cmtc_";
constexpr std::string_view kToolScratchFolder = "/CMakeFiles/CMakeScratch/";

}  // namespace

std::string resolveSymlinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

// A path counts as a tool-chain helper when its last component holds "___", or holds "cmtc_" in
// any case (so "cmTC_1a2b3" matches), or when the whole path runs through the scratch folder.
bool looksLikeBuildToolHelper(std::string_view path) {
  std::string last = base::baseName(path);
  return base::contains(last, "___") || base::contains(base::toLowerASCII(last), kToolProgramMarker) ||
         base::contains(path, kToolScratchFolder);
}

// Order matters: the force variable set to "1" beats every skip. The tooling and skip variables
// need exactly "1", while CI skips on any non-empty value. An unknown executable path is never
// skipped.
bool shouldSkipElevation(const base::Result<std::string>& executable) {
  if (base::getenv("KELVOTURN_FORCE_ELEVATION") == "1") return false;
  if (base::getenv(kShellToolingSkipVariable) == "1") return true;
  if (base::getenv("KELVOTURN_SKIP_ELEVATION") == "1") return true;
  if (!base::getenv("CI").empty()) return true;
  if (executable) return looksLikeBuildToolHelper(resolveSymlinks(*executable));
  return false;
}

bool EnsureElevatedAtStart() { return EnsureElevatedAtStart(currentProcess()); }

bool EnsureElevatedAtStart(const ProcessFacts& self) {
  if (shouldSkipElevation(self.executable)) {
    base::logf("osutil: skipping elevation (build/generate/CI helper)");
    return true;
  }
  return ensureElevatedAtStart(self);
}

bool ensureElevatedAtStart(const ProcessFacts& self) {
  // Root needs no re-launch. Without a known executable path there is nothing to re-launch, so
  // start-up goes on.
  if (self.euid == 0) return true;
  if (!self.executable) {
    base::logf("osutil: not root — routes/WireGuard may need admin (%v)", self.executable.error());
    return true;
  }
  std::string exe = resolveSymlinks(*self.executable);
  if (trySudoN(exe, self.args)) {
    base::logf("osutil: relaunched with sudo -n; exiting unprivileged process");
    return false;
  }
  if (tryOsascriptAdmin(exe, self.args)) {
    base::logf("osutil: relaunched with administrator privileges (password prompt); exiting unprivileged process");
    return false;
  }
  base::logf("osutil: running without root — approve admin prompts for routes/WireGuard, or launch with sudo");
  return true;
}

bool trySudoN(const std::string& executable, const std::vector<std::string>& args) {
  // "sudo -n true" only succeeds when sudo needs no password; otherwise the prompt step below is
  // tried instead.
  if (!base::runner().run({.program = kSudo, .args = {"-n", "true"}}).ok()) return false;
  // The elevated copy is this program: it needs the tokens it was given.
  base::Command relaunch{.program = kSudo, .args = {"-n", executable}, .passSecrets = true};
  relaunch.args.insert(relaunch.args.end(), args.begin(), args.end());
  auto child = base::runner().start(relaunch, {.stdio = base::Stdio::Inherit, .newSession = true});
  if (!child) return false;
  // Reaps the child while this process still lives. Detached on purpose: this process is
  // about to end and must not wait for the elevated copy.
  std::thread([p = std::move(*child)] { p->wait(); }).detach();
  return true;
}

// Example: it's becomes 'it'"'"'s, which closes the quote, adds a double-quoted ' and reopens the
// quote.
std::string shellQuote(std::string_view word) {
  if (word.empty()) return "''";
  return "'" + base::replaceAll(word, "'", "'\"'\"'") + "'";
}

std::string adminPromptScript(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<std::string> words{shellQuote(executable)};
  for (const auto& a : args) words.push_back(shellQuote(a));
  // The trailing & leaves the elevated copy running in the background, so the script, and the wait
  // on osascript below, end once it is launched.
  std::string commandLine = base::join(words, " ") + " >/dev/null 2>&1 &";
  // Backslashes are doubled before quotes are escaped; the other order would double the backslash
  // just put before each quote.
  std::string escaped = base::replaceAll(base::replaceAll(commandLine, "\\", "\\\\"), "\"", "\\\"");
  return "do shell script \"" + escaped + "\" with administrator privileges";
}

bool tryOsascriptAdmin(const std::string& executable, const std::vector<std::string>& args) {
  base::Command prompt{.program = kOsascript, .args = {"-e", adminPromptScript(executable, args)}};
  auto child = base::runner().start(prompt, {.stdio = base::Stdio::Inherit});
  base::Result<void> outcome;
  // A failed start and a non-zero exit, as when the dialog is cancelled, both end as one logged
  // failure.
  if (!child) outcome = base::fail(child.error());
  else if (auto st = (*child)->wait(); !st.ok()) outcome = base::fail(base::exitError(st));
  if (!outcome) {
    base::logf("osutil: osascript admin prompt failed or cancelled: %v", outcome.error());
    return false;
  }
  return true;
}

}  // namespace osutil
