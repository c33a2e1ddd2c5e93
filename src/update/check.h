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

// With an update public key (config::UpdatePublicKey), every manifest must come with
// this header: the Ed25519 signature of the answer's body, byte for byte as sent, in
// standard base64.
inline constexpr const char* kSignatureHeader = "X-Kelvo-Signature";

// The endpoint's answer: {"version": "1.2.0", "urls": {"darwin-amd64": "https://..."},
// "sha256": {"darwin-amd64": "<64 hex digits>"}}.
struct Manifest {
  std::string version;                        // trimmed; may be empty
  std::map<std::string, std::string> urls;    // platform key -> address, both trimmed
  std::map<std::string, std::string> sha256;  // platform key -> 64 lower-case hex digits
};

// Record on the error of an answer whose status is not 2xx.
struct EndpointStatus {
  long code = 0;
};

// GET on the configured update endpoint with the update token; 20 s, at most 1 MiB read.
// Only an https endpoint is asked (plain http only on loopback). A transport error is
// returned unchanged; another status than 2xx fails with "desktop-update HTTP <code>:
// <body, cut at 200 bytes>" (an EndpointStatus record); with an update public key, a
// manifest without a valid signature fails. Nothing is logged.
base::Result<Manifest> Fetch();

struct CheckResult {
  std::string Current;  // always our own version
  std::string Remote;   // empty when the check failed
  bool UpdateAvailable = false;
  std::string DownloadURL;  // the manifest's address for our platform
  std::string DownloadSHA256;  // the manifest's SHA-256 of that file, when it gives one
  std::string PlatformKey;  // our platform key after a successful fetch
  std::string Message;      // a sentence for the user
  std::string Error;        // the technical text of a failed check
};

// "current", "remote", "update_available", then "download_url", "download_sha256",
// "platform_key", "message" and "error" when non-empty.
base::Json toJson(const CheckResult& r);

// Fetches and compares. Never fails: a failure is described inside the result.
CheckResult Check();

}  // namespace update
