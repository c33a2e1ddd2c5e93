// The desktop update check: asks the operator's update endpoint for the newest published
// version and its download address per platform, and compares it with our own version.
// The client never updates itself; the user downloads the build on request (download.h).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace update {

inline constexpr std::chrono::seconds kCheckTimeout{20};
inline constexpr std::size_t kMaxManifest = 1 << 20;  // the rest of a longer answer is not read

// The endpoint's answer: {"version": "1.2.0", "urls": {"darwin-amd64": "https://..."}}.
struct Manifest {
  std::string version;                      // trimmed; may be empty
  std::map<std::string, std::string> urls;  // platform key -> address, both trimmed
};

// Reads the general form (any platform keys, every value a string). When that fails or
// yields neither a version nor an address, reads the fixed form: only the four known
// platform keys, so a server that puts something odd under another key still serves
// ours. Only a body that fails both is an error ("desktop-update decode: ...").
base::Result<Manifest> decodeManifest(std::string_view body);

// The address with "platform=<key>" added, unless it already asks for a platform.
std::string withPlatformQuery(std::string_view url, std::string_view platformKey);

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

// The sentence for a failed check. Status codes are looked for only in the server's
// answer: a transport error names our own address and port, where "401" or "404" may
// appear by chance.
std::string failureMessage(const base::Error& err);

// Fetches and compares. Never fails: a failure is described inside the result.
CheckResult Check();

}  // namespace update
