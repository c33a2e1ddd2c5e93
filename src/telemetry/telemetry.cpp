/*
 * Assembles a record of this client (kind, platform, architecture, OS version, trimmed login, app
 * version, stored mode, UTC timestamp) and posts it as JSON to the panel. Send serialises the
 * record once, tries the user's token on the client route, and falls back to the build's bearer on
 * the general route. post counts only a 2xx status as success. heartbeatLoop just paces a
 * caller-supplied callback on the shared clock until a stop is requested.
 */
#include "telemetry/telemetry.h"

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/runner.h"
#include "base/strings.h"
#include "config/constants.h"
#include "config/settings.h"
#include "http/client.h"
#include "panel/client.h"
#include "prefs/prefs.h"

namespace telemetry {

namespace {

base::Result<void> post(const std::string& url, const std::string& body, const std::string& authorization) {
  // An answer longer than kMaxAnswer is cut rather than refused; only its status and at most 200
  // bytes of its body are used below.
  http::Request req{.method = "POST", .url = url, .body = body, .timeout = kRequestTimeout,
                        .maxBody = kMaxAnswer, .truncateAtMax = true};
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  panel::setClientIdentity(req);
  // With no credential, no Authorization header is sent at all rather than an empty one.
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  auto resp = http::fetch(req);
  if (!resp) return base::fail(resp.error());
  if (resp->status >= 200 && resp->status <= 299) return {};
  return base::failf("desktop-meta HTTP %d: %s", resp->status, base::truncateBytes(resp->body, 200));
}

Payload build(std::string_view login, const std::string& mode) {
  return Payload{
      .ClientKind = "kelvo-turn-desktop",
      .OS = config::kPlatform,
      .Arch = config::kArch,
      .OSVersion = osVersion(),
      .Login = base::trimSpace(login),
      .AppVersion = config::kAppVersion,
      .WireGuardMode = mode,
      .Timestamp = base::formatRFC3339(base::clock().now()),
  };
}

}  // namespace

base::Json toJson(const Payload& p) {
  base::Json j;
  j["client_kind"] = p.ClientKind;
  j["os"] = p.OS;
  j["arch"] = p.Arch;
  if (!p.OSVersion.empty()) j["os_version"] = p.OSVersion;
  if (!p.Login.empty()) j["login"] = p.Login;
  j["app_version"] = p.AppVersion;
  if (!p.WireGuardMode.empty()) j["wireguard_mode"] = p.WireGuardMode;
  j["timestamp"] = p.Timestamp;
  return j;
}

std::string osVersion() {
  // Standard output only: a warning sw_vers writes to standard error is no version.
  auto r = base::runner().run({.program = "sw_vers", .args = {"-productVersion"}, .outputOnly = true});
  if (!r.ok()) return "";
  return base::trimSpace(r.output);
}

Payload Build(std::string_view login, prefs::Store& preferences) {
  auto p = preferences.load();
  // A failed load gives an empty mode, which toJson then leaves out.
  return build(login, p ? p->WireGuardMode : "");
}

Payload Build(std::string_view login) { return Build(login, prefs::store()); }

base::Result<void> Send(std::string_view login, std::string_view token) {
  std::string body = base::marshal(toJson(Build(login)));
  std::string base = base::trimRight(config::PanelAPIBase, "/");
  // A token of only whitespace counts as none. Any failure of the first post, whether transport or
  // status, is dropped and the build's token is tried, so a returned error always comes from the
  // second post.
  if (!base::trimSpace(token).empty()) {
    if (post(base + "/api/client/desktop-meta", body, "Bearer " + std::string(token))) return {};
  }
  return post(base + "/api/desktop-meta", body, "Bearer " + config::KelvoTurnBearer);
}

void heartbeatLoop(const std::function<void()>& send, std::stop_token stop) {
  while (!stop.stop_requested()) {
    // The send comes before the first wait, so the first report goes out at once; a false return
    // from the wait ends the loop without a further send.
    send();
    if (!base::clock().sleepFor(kHeartbeatPeriod, stop)) return;
  }
}

}  // namespace telemetry
