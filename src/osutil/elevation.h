// Privilege elevation at start: the process re-launches itself as root (password-less
// sudo, else the administrator prompt) before any window exists, so that routes,
// addresses and DNS can be changed without asking at every step.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"

namespace osutil {

// "1" makes elevation skip even where the build-tool rules would not; set by the shell's
// development tooling when it runs the program (e.g. to generate the page-side bindings).
inline constexpr const char* kShellToolingSkipVariable = "KELVO_SHELL_TOOLING";

// What elevation needs to know about the running process.
struct ProcessFacts {
  uid_t euid = 0;
  base::Result<std::string> executable;  // absolute path as the system reports it
  std::vector<std::string> args;         // the arguments after the program name
};
ProcessFacts currentProcess();

// True: start-up goes on in this process (already root, skipped, or elevation not
// possible). False: an elevated copy was launched; end this process without a window.
bool EnsureElevatedAtStart();
bool EnsureElevatedAtStart(const ProcessFacts& self);

bool looksLikeBuildToolHelper(std::string_view path);
bool ensureElevatedAtStart(const ProcessFacts& self);
bool trySudoN(const std::string& executable, const std::vector<std::string>& args);
bool tryOsascriptAdmin(const std::string& executable, const std::vector<std::string>& args);

// A word for the POSIX shell: '' for empty, else single-quoted with ' as '"'"'.
std::string shellQuote(std::string_view word);

// The path with symbolic links resolved, or the path itself when that fails.
std::string resolveSymlinks(const std::string& path);

}  // namespace osutil
