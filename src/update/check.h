// The desktop update check: asks the operator's update endpoint for the newest published
// version and its download address per platform, and compares it with our own version.
// The client never updates itself; the user downloads the build on request (download.h).
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "base/error.h"
#include "base/json_fwd.h"

namespace update {

inline constexpr std::chrono::seconds kCheckTimeout{20};
inline constexpr std::size_t kMaxManifest = 1 << 20;  // the rest of a longer answer is not read

// The endpoint's answer: {"version": "1.2.0", "urls": {"darwin-amd64": "https://..."}}.
struct Manifest {
  std::string version;                      // trimmed; may be empty
  std::map<std::string, std::string> urls;  // platform key -> address, both trimmed
};

// Record on the error of an answer whose status is not 2xx.
struct EndpointStatus {
  long code = 0;
};

// GET on the configured update endpoint with the update token; 20 s, at most 1 MiB read.
// A transport error is returned unchanged; another status than 2xx fails with
// "desktop-update HTTP <code>: <body, cut at 200 bytes>" (an EndpointStatus record).
// Nothing is logged.
base::Result<Manifest> Fetch();

struct CheckResult {
  std::string Current;  // always our own version
  std::string Remote;   // empty when the check failed
  bool UpdateAvailable = false;
  std::string DownloadURL;  // the manifest's address for our platform
  std::string PlatformKey;  // our platform key after a successful fetch
  std::string Message;      // a sentence for the user
  std::string Error;        // the technical text of a failed check
};

// "current", "remote", "update_available", then "download_url", "platform_key",
// "message" and "error" when non-empty.
base::Json toJson(const CheckResult& r);

// Fetches and compares. Never fails: a failure is described inside the result.
CheckResult Check();

}  // namespace update
