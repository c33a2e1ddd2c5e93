// Downloading a published build into the working directory's "updates" folder, on the
// user's request. The user replaces the application by hand; nothing here runs the file.
//
// Everything about a download is outside input (the address comes from the operator's
// manifest or the page), and the program runs as root: only https is fetched, the file
// must match the manifest's digest when it gives one (and must have one when the manifest
// is signed), the file name can never leave "updates", the temporary file is created
// fresh (never through a planted link), the body is streamed to disk under a size cap,
// and what lands is the invoking user's file, readable, not executable.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "update/check.h"

namespace update {

inline constexpr std::chrono::seconds kDownloadTimeout{600};
inline constexpr std::size_t kMaxDownload = std::size_t(512) << 20;
inline constexpr const char* kUpdatesFolder = "updates";
inline constexpr const char* kFallbackFileName = "kelvo-turn-update";
inline constexpr const char* kDownloadedMessage = "Downloaded. Replace the app with this file and restart.";

struct DownloadResult {
  std::string Path;     // where the file now lies
  std::string URL;      // the address requested, with its cache-busting parameter
  std::string Message;  // left out of the JSON when empty
};

base::Json toJson(const DownloadResult& r);

// An http or https address.
bool isHTTPURL(std::string_view url);
// An https address, or plain http to a loopback address (the tests' servers).
bool isSecureURL(std::string_view url);
// Same scheme, host and port (the default port of the scheme when none is given).
bool sameOrigin(std::string_view a, std::string_view b);

// Downloads `url` into <workdir>/updates through "<name>.tmp" (600 s, at most 512 MiB),
// checks it against `sha256` (hex) when given, saves it with mode 0644 as the invoking
// user's file (SUDO_UID) and reveals it in the file manager. With an update public key
// set, a download without a digest is refused: the signed manifest must vouch for the
// file, not only for its address. The version names the file and busts caches; without
// one, the current time in nanoseconds does. On failure nothing is left under the final
// name or the temporary one. A download of the same file that is still running in this
// process is refused rather than raced.
// `progress`, when set, hears the bytes written so far and the announced size (0 when
// unknown) after each chunk, on the downloading thread.
using DownloadProgress = std::function<void(std::size_t done, std::size_t total)>;
base::Result<DownloadResult> Download(std::string_view url, std::optional<std::string_view> version = std::nullopt,
                                      std::string_view sha256 = {}, const DownloadProgress& progress = {});

// The address DownloadUpdate fetches: the manifest's (from a fresh check) wins; the
// page's is used only when the manifest has none, and only when it is an http(s) address
// on the update endpoint's own server. Otherwise the check's error, or "no download URL
// for this platform".
base::Result<std::string> downloadAddress(const CheckResult& check, std::string_view requested);

}  // namespace update
