/*
 * Fetches the desktop-update manifest over https, checks its signature when a public key is
 * configured, decodes it, and compares its version with this build's to fill a CheckResult for the
 * page. Decoding tries two readings. The general one takes every platform key and rejects wrongly
 * typed entries; the fixed fallback covers only the four known platforms and tolerates them. A
 * failure becomes a CheckResult holding the raw error and a short message chosen from the HTTP
 * status or the error text.
 */
#include "update/check.h"
#include "update/check_internal.h"

#include "base/base64.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/constants.h"
#include "config/settings.h"
#include "http/client.h"
#include "update/download.h"
#include "update/semver.h"

namespace update {

namespace {

// decodeFixed seeds exactly these keys, so its manifest lists all four even when the body names
// none.
constexpr const char* kKnownPlatforms[] = {"darwin-arm64", "darwin-amd64", "linux-amd64", "windows-amd64"};

// "version" as a string, absent or null reading as empty.
base::Result<std::string> versionOf(const base::Json& j) {
  // A non-string version such as 2 is an error, not an empty version; a string value is trimmed.
  if (!j.contains("version") || j["version"].is_null()) return std::string();
  if (!j["version"].is_string()) return base::fail(base::Error("\"version\" is not a string"));
  return base::trimSpace(j["version"].get<std::string>());
}

// "urls" as an object, absent or null reading as empty.
base::Result<const base::Json*> urlsOf(const base::Json& j) {
  // Static so the returned pointer stays valid after the call; the other branch points into j,
  // which the caller must keep alive.
  static const base::Json empty = base::Json::object();
  if (!j.contains("urls") || j["urls"].is_null()) return &empty;
  if (!j["urls"].is_object()) return base::fail(base::Error("\"urls\" is not an object"));
  return &j["urls"];
}

// "sha256" as platform key -> lower-case hex digest, absent or null reading as none.
base::Result<std::map<std::string, std::string>> digestsOf(const base::Json& j) {
  std::map<std::string, std::string> digests;
  if (!j.contains("sha256") || j["sha256"].is_null()) return digests;
  if (!j["sha256"].is_object()) return base::fail(base::Error("\"sha256\" is not an object"));
  for (const auto& [key, value] : j["sha256"].items()) {
    // A non-string value becomes "" and so fails the hex check: {"linux-amd64": 5} is an error,
    // not a skipped entry. Digits are lower-cased and keys are trimmed.
    std::string hex = value.is_string() ? base::toLowerASCII(base::trimSpace(value.get<std::string>())) : "";
    if (!base::isSha256Hex(hex)) return base::failf("\"sha256\" entry %q is not 64 hex digits", key);
    digests[base::trimSpace(key)] = hex;
  }
  return digests;
}

base::Result<void> requireObject(const base::Json& j) {
  // Null passes and reads as an empty manifest; arrays, strings and numbers are refused.
  if (!j.is_object() && !j.is_null()) return base::fail(base::Error("the manifest is not a JSON object"));
  return {};
}

// Every key with a string (or null) value.
base::Result<Manifest> decodeGeneral(const base::Json& j) {
  if (auto r = requireObject(j); !r) return base::fail(r.error());
  if (j.is_null()) return Manifest{};
  auto version = versionOf(j);
  if (!version) return base::fail(version.error());
  auto urls = urlsOf(j);
  if (!urls) return base::fail(urls.error());
  auto digests = digestsOf(j);
  if (!digests) return base::fail(digests.error());
  Manifest m{.version = *version, .sha256 = std::move(*digests)};
  for (const auto& [key, value] : (*urls)->items()) {
    // A null address keeps its key with an empty value; any other non-string fails the whole
    // general reading.
    if (!value.is_string() && !value.is_null()) return base::failf("\"urls\" entry %q is not a string", key);
    m.urls[base::trimSpace(key)] = value.is_string() ? base::trimSpace(value.get<std::string>()) : "";
  }
  return m;
}

// The four known keys; a value that is not a string reads as no address.
base::Result<Manifest> decodeFixed(const base::Json& j) {
  if (auto r = requireObject(j); !r) return base::fail(r.error());
  Manifest m;
  // Seeded before the null check, so even a null body yields the four keys.
  for (const char* key : kKnownPlatforms) m.urls[key] = "";
  if (j.is_null()) return m;
  auto version = versionOf(j);
  if (!version) return base::fail(version.error());
  m.version = *version;
  auto urls = urlsOf(j);
  if (!urls) return base::fail(urls.error());
  auto digests = digestsOf(j);
  if (!digests) return base::fail(digests.error());
  m.sha256 = std::move(*digests);
  for (const auto& [key, value] : (*urls)->items()) {
    std::string k = base::trimSpace(key);
    // Unknown keys are dropped, and non-string values leave the seeded empty address.
    if (m.urls.contains(k) && value.is_string()) m.urls[k] = base::trimSpace(value.get<std::string>());
  }
  return m;
}

std::string endpointURL() { return withPlatformQuery(config::DesktopUpdateURL(), config::kUpdatePlatformKey); }

}  // namespace

base::Result<Manifest> decodeManifest(std::string_view body) {
  auto parsed = base::parseJson(body);
  if (parsed) {
    // The general reading wins only when it found a version or some address. For
    // {"version":"1.2.0","urls":{"linux-amd64":7}} it fails on the 7 and its error is dropped; the
    // fixed reading then returns version 1.2.0 with four empty addresses.
    if (auto general = decodeGeneral(*parsed); general && (!general->version.empty() || !general->urls.empty())) {
      return general;
    }
  }
  // A syntax error is reported here, after the general attempt; type errors surface below only
  // through the fixed reading.
  if (!parsed) return base::failf("desktop-update decode: %w", parsed.error());
  auto fixed = decodeFixed(*parsed);
  if (!fixed) return base::failf("desktop-update decode: %w", fixed.error());
  return fixed;
}

base::Result<void> verifyManifestSignature(std::string_view body, std::string_view signature,
                                           std::string_view publicKey) {
  auto key = base::base64Decode(base::trimSpace(publicKey));
  // The key is checked before the header, so a misconfigured key is reported even when the answer
  // carries no signature.
  if (!key || key->size() != 32) {
    return base::fail(base::Error("the update public key (UpdatePublicKey) is not base64 of 32 bytes"));
  }
  if (base::trimSpace(signature).empty()) return base::failf("the manifest has no %s header", kSignatureHeader);
  auto sig = base::base64Decode(base::trimSpace(signature));
  // The signature covers the body bytes exactly as received, before any parsing. A signature that
  // is not valid base64 fails the same way as one that does not verify.
  if (!sig || !base::ed25519Verify(body, *sig, *key)) {
    return base::failf("the manifest's %s does not verify with the update public key", kSignatureHeader);
  }
  return {};
}

std::string withPlatformQuery(std::string_view url, std::string_view platformKey) {
  std::string u = base::trimSpace(url), key = base::trimSpace(platformKey);
  if (u.empty() || key.empty() || base::contains(u, "platform=")) return u;
  return u + (base::contains(u, "?") ? "&" : "?") + "platform=" + key;
}

std::string failureMessage(const base::Error& err) {
  const std::string& text = err.message();
  // Status codes are looked for only in errors carrying an EndpointStatus, so a "404" inside a
  // transport message is not taken for one; "unauthorized" counts in any error text.
  const std::string answer = err.find<EndpointStatus>() ? text : "";
  if (base::contains(answer, "401") || base::contains(text, "unauthorized")) {
    return "Update check unauthorized (check desktop update token)";
  }
  if (base::contains(answer, "404")) return "Update endpoint not found (deploy panel with /api/kelvo-turn/desktop-update)";
  // libcurl words its time limit "Operation timed out".
  if (base::contains(text, "timeout") || base::contains(text, "Timeout") || base::contains(text, "timed out")) {
    return "Update server timed out";
  }
  return "Could not check for updates: " + base::truncateBytes(text, 160);
}

base::Result<Manifest> Fetch() {
  std::string url = endpointURL();
  if (!isSecureURL(url)) return base::failf("desktop-update URL %q is not https", url);
  http::Request req{.url = url, .timeout = kCheckTimeout, .maxBody = kMaxManifest, .truncateAtMax = true};
  req.headers = {{"Authorization", "Bearer " + config::DesktopUpdateBearer()},
                 {"Accept", "application/json"},
                 {"Cache-Control", "no-cache"},
                 {"Pragma", "no-cache"}};
  auto resp = http::fetch(req);
  if (!resp) return base::fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    // The status travels as an EndpointStatus record, so failureMessage can tell an HTTP answer
    // from a transport failure.
    return base::fail(base::Error::withRecord(
        EndpointStatus{resp->status},
        base::sprintf("desktop-update HTTP %d: %s", resp->status, base::truncateBytes(resp->body, 200))));
  }
  // With no key configured, the body is decoded unverified; with one, an unsigned or badly signed
  // body never reaches the decoder.
  if (!config::UpdatePublicKey.empty()) {
    auto signedBy = verifyManifestSignature(resp->body, resp->header(kSignatureHeader), config::UpdatePublicKey);
    if (!signedBy) return base::failf("desktop-update signature: %w", signedBy.error());
  }
  return decodeManifest(resp->body);
}

base::Json toJson(const CheckResult& r) {
  base::Json j;
  j["current"] = r.Current;
  j["remote"] = r.Remote;
  j["update_available"] = r.UpdateAvailable;
  if (!r.DownloadURL.empty()) j["download_url"] = r.DownloadURL;
  if (!r.DownloadSHA256.empty()) j["download_sha256"] = r.DownloadSHA256;
  if (!r.PlatformKey.empty()) j["platform_key"] = r.PlatformKey;
  if (!r.Message.empty()) j["message"] = r.Message;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

CheckResult Check() {
  CheckResult r{.Current = config::kAppVersion};
  auto manifest = Fetch();
  if (!manifest) {
    // Error keeps the full text and Message the short wording; Remote and the download fields stay
    // empty.
    r.Error = manifest.error().message();
    r.Message = failureMessage(manifest.error());
    return r;
  }
  r.Remote = manifest->version;
  r.PlatformKey = config::kUpdatePlatformKey;
  if (auto it = manifest->urls.find(config::kUpdatePlatformKey); it != manifest->urls.end()) r.DownloadURL = it->second;
  if (auto it = manifest->sha256.find(config::kUpdatePlatformKey); it != manifest->sha256.end()) {
    r.DownloadSHA256 = it->second;
  }
  if (base::trimSpace(r.Remote).empty()) {
    r.Message = "No remote version published";
  } else if (CompareSemver(r.Remote, config::kAppVersion) <= 0) {
    r.Message = "You are up to date";
  } else {
    r.UpdateAvailable = true;
    // The update is still flagged when this platform has no address, and the message says so.
    r.Message = r.DownloadURL.empty() ? "A newer version is available, but no download URL for this platform"
                                      : "A newer version is available";
  }
  return r;
}

}  // namespace update
