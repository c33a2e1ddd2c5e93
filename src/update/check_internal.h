// The update check's pieces, for check.cpp and its tests.
#pragma once

#include <string>
#include <string_view>

#include "update/check.h"

namespace update {

// Reads the general form (any platform keys, every value a string). When that fails or
// yields neither a version nor an address, reads the fixed form: only the four known
// platform keys, so a server that puts something odd under another key still serves
// ours. "sha256" maps platform keys to 64 hex digits; any other value there fails the
// manifest, since a file it names could not be checked. Only a body that fails both
// forms is an error ("desktop-update decode: ...").
base::Result<Manifest> decodeManifest(std::string_view body);

// Whether `signature` (the header's base64) is the signature of `body` by `publicKey`
// (base64 of 32 bytes); the error says which part failed.
base::Result<void> verifyManifestSignature(std::string_view body, std::string_view signature,
                                           std::string_view publicKey);

// The address with "platform=<key>" added, unless it already asks for a platform.
std::string withPlatformQuery(std::string_view url, std::string_view platformKey);

// The sentence for a failed check. Status codes are looked for only in the server's
// answer: a transport error names our own address and port, where "401" or "404" may
// appear by chance.
std::string failureMessage(const base::Error& err);

}  // namespace update
