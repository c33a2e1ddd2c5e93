// The working copy of the free-turn client and of the macOS routes script. Both are
// downloaded from build-setting base URLs into the working directory; the client is
// stamped with the version it was fetched for and is usable only when its SHA-256 digest
// equals the FreeTurnClientSHA256 build setting. When the network fails, a usable copy
// on disk is kept, so a machine that has run once can start its proxy offline.
//
// Files: <workdir>/<asset> (0755) and <asset>.version; <workdir>/scripts/routes-macos.sh
// (0755) and routes-macos.sh.url. Downloads land in "<destination>.tmp" first and replace
// the destination only when complete (and, for the client, verified).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace freeturn {

inline constexpr std::string_view kDefaultClientAsset = "client-darwin-amd64";
inline constexpr std::string_view kRoutesScriptName = "routes-macos.sh";

// FREETURN_CLIENT_ASSET when non-empty, else "client-darwin-amd64".
std::string ClientAssetName();
// The client inside the working directory. An asset name that is not a plain file name
// (it holds "/" or "\", or is "." or "..") is refused, so the download cannot land
// outside the working directory.
base::Result<std::string> ClientPath();
base::Result<std::string> ScriptPath();
base::Result<std::string> ScriptPathDir();

// Checks the client file's SHA-256 against the expected digest (hex, any case). An empty
// expected digest never matches: an unchecked client is never run.
base::Result<void> VerifyClient(const std::string& path);

// The cached client when it is usable and stamped with the configured version (unless
// `force`), else a fresh download; a failed download falls back to a usable cached copy.
base::Result<std::string> EnsureClient(bool force);
// Downloads the routes script on every call; a failed download falls back to the copy
// on disk when there is one.
base::Result<std::string> EnsureRoutesScript(bool force);

// One GET into "<destination>.tmp", hashed as it arrives, then (with a digest to check)
// verification, the mode and the rename (base::FileWriter: a link planted as the
// destination or the temporary file is replaced, never followed). Any failure removes the
// temporary file and leaves the destination as it was.
base::Result<void> downloadFile(const std::string& url, const std::string& destination, bool executable,
                                std::optional<std::string> expectedSHA256 = std::nullopt);
std::string readStamp(const std::string& path);
void writeStamp(const std::string& path, std::string_view text);

}  // namespace freeturn
