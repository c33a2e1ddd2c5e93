/*
 * Implements the account flows on the panel client, the saved session and the per-login key cache.
 * Each flow that needs keys goes through loadKeysWithCache. It asks the panel first; on success it
 * saves the list to the cache and queues a background refresh of the services' relay
 * configuration. When listing fails it falls back to the cache. Errors are sorted by substring
 * markers in their lower-cased text, which decides between the offline fallback and the
 * expired-session messages. Sign-in and restore reset the panel base first and queue a
 * desktop-meta report through the context's background runner.
 */
#include "app/account.h"
#include "app/account_internal.h"

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/kelvoturn.h"
#include "config/settings.h"
#include "keycache/keycache.h"
#include "panel/client.h"
#include "session/session.h"

namespace app {

namespace {

// A match anywhere in the text counts, so short markers such as "eof" or "tls" catch any message
// that contains them: "read: EOF" lower-cases to "read: eof" and is a network error.
constexpr const char* kNetworkMarkers[] = {
    "timeout", "timed out", "connection refused", "connection reset", "no such host", "network is unreachable",
    "temporary failure", "eof", "i/o timeout", "tls", "dial tcp", "unavailable",
};
// Checked by isAuthError. listKeysStatus uses it to choose between the offline state and a request
// to sign in again.
constexpr const char* kAuthMarkers[] = {
    "unauthorized", "http 401", "invalid token", "token expired", "authentication required", "not authenticated",
};

// N is deduced from the array, so a marker added to either list needs no other change. The text is
// lower-cased once, and the loop stops at the first marker found.
template <std::size_t N>
bool mentions(const std::optional<base::Error>& err, const char* const (&markers)[N]) {
  if (!err) return false;
  std::string text = base::toLowerASCII(err->message());
  for (const char* m : markers) {
    if (base::contains(text, m)) return true;
  }
  return false;
}

// Before a sign-in or a restore the panel base follows the build setting again.
void resetPanelBase(panel::Client& panel) {
  // An empty build setting leaves whatever base the client already has.
  if (!config::PanelAPIBase.empty()) panel.SetBase(config::PanelAPIBase);
}

void reportDesktopMeta(AccountContext& ctx) {
  // The task holds its own copy of the send function, so it does not depend on ctx outliving this
  // call.
  ctx.background([send = ctx.sendDesktopMeta] { send(); });
}

// The services of the listed keys, in list order, duplicates kept.
std::vector<std::string> servicesOf(const std::vector<panel::Key>& keys) {
  // Each key's own service name is used, else the service part of its name. For example, Name
  // "eu:home" with an empty ServiceName gives "eu". A key with neither is skipped.
  std::vector<std::string> services;
  for (const auto& k : keys) {
    std::string svc = base::trimSpace(k.ServiceName);
    if (svc.empty()) svc = parseKeyService(k.Name).first;
    if (!svc.empty()) services.push_back(svc);
  }
  return services;
}

}  // namespace

// Keys becomes JSON null when none were obtained, so the page can tell "no list" from an empty
// list.
base::Json toJson(const LoginResponse& r) {
  base::Json j;
  j["token"] = r.Token;
  j["login"] = r.Login;
  j["keys"] = r.Keys ? panel::toJson(*r.Keys) : base::Json(nullptr);
  j["from_cache"] = r.FromCache;
  j["restored"] = r.Restored;
  j["offline"] = r.Offline;
  return j;
}

// auth_expired and message are written only when set.
base::Json toJson(const KeysResult& r) {
  base::Json j;
  j["keys"] = r.Keys ? panel::toJson(*r.Keys) : base::Json(nullptr);
  j["from_cache"] = r.FromCache;
  j["offline"] = r.Offline;
  if (r.AuthExpired) j["auth_expired"] = true;
  if (!r.Message.empty()) j["message"] = r.Message;
  return j;
}

// Only the first colon splits. " eu:home " gives {"eu","home"}, "a:b:c" gives {"a","b:c"}, and
// ":home" or "home" keep the whole text as the name with an empty service.
std::pair<std::string, std::string> parseKeyService(std::string_view ref) {
  std::string text = base::trimSpace(ref);
  if (text.empty()) return {"", ""};
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return {"", text};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

std::string resolveKeyService(const panel::Client& panel, std::string_view ref) {
  std::string wanted = base::trimSpace(ref);
  // A cached key matches on either Name or VPNName. A match with an empty service name does not
  // end the search, and the first match that has a service wins. A failed or absent cache load
  // falls through to parsing the reference.
  if (auto cached = keycache::LoadKeys(panel.LoginName()); cached && *cached) {
    for (const auto& k : **cached) {
      if (k.Name != wanted && k.VPNName != wanted) continue;
      if (std::string svc = base::trimSpace(k.ServiceName); !svc.empty()) return svc;
    }
  }
  return parseKeyService(wanted).first;
}

namespace {

std::vector<panel::Key> filterWGTurn(const std::vector<panel::Key>& keys) { return panel::filterWireGuardTurn(keys); }

}  // namespace

bool isLikelyNetworkError(const std::optional<base::Error>& err) { return mentions(err, kNetworkMarkers); }
bool isAuthError(const std::optional<base::Error>& err) { return mentions(err, kAuthMarkers); }

std::string friendlyNetworkOrAuthError(const std::optional<base::Error>& err) {
  // With no error there is nothing to show, so a generic failure sentence is used.
  if (!err) return "Sign-in failed";
  if (isLikelyNetworkError(err)) {
    return "No connection to the server. Check your network, or use a previously saved session.";
  }
  const std::string& text = err->message();
  // Texts longer than 180 characters are cut: a 200-character message becomes its first 177
  // characters followed by an ellipsis.
  if (text.size() > 180) return text.substr(0, 177) + "\u2026";
  return text;
}

namespace {

// The keys of the panel client's login: from the panel (then cached, and the relay
// configuration of their services refreshed in the background) or, when listing fails,
// from the cache. `err` is the listing error, also when the cache answered.
struct KeysWithCache {
  // Null when neither the panel nor the cache gave a list. An empty list from the cache still
  // counts as a list.
  std::optional<std::vector<panel::Key>> keys;
  bool fromCache = false;
  std::optional<base::Error> err;
};

KeysWithCache loadKeysWithCache(AccountContext& ctx) {
  std::string login = ctx.panel.LoginName();
  auto listed = ctx.panel.ListWireGuardTurnKeys();
  if (!listed) {
    auto cached = keycache::LoadKeys(login);
    // cached must both load without error and hold a list. The listing error is kept so callers
    // can still classify it.
    if (cached && *cached) return {std::move(**cached), true, listed.error()};
    return {std::nullopt, false, listed.error()};
  }
  if (auto r = keycache::SaveKeys(login, *listed); !r) base::logf("app: SaveKeys: %v", r.error());
  // The services are computed now and captured by value, so the background task does not touch the
  // listed keys.
  ctx.background([services = servicesOf(*listed)] { config::RefreshServices(services); });
  return {std::move(*listed), false, std::nullopt};
}

}  // namespace

base::Result<LoginResponse> signIn(AccountContext& ctx, const std::string& login, const std::string& password) {
  resetPanelBase(ctx.panel);
  std::string typed = base::trimSpace(login);
  auto answer = ctx.panel.Login(typed, password);
  if (!answer) {
    std::optional<base::Error> err = answer.error();
    // The offline fallback needs all of these: a network-type error, a saved session under the
    // same login as typed, and a non-empty key list from the panel or the cache. Anything else
    // ends as the friendly error.
    if (isLikelyNetworkError(err)) {
      auto saved = session::Load();
      if (saved && *saved && !(*saved)->Login.empty() && keycache::sameLogin((*saved)->Login, typed)) {
        const session::Data& s = **saved;
        ctx.panel.RestoreToken(s.Token, s.Login);
        auto kc = loadKeysWithCache(ctx);
        if (kc.keys && !kc.keys->empty()) {
          return LoginResponse{.Token = s.Token, .Login = s.Login, .Keys = std::move(kc.keys),
                               .FromCache = true, .Restored = true, .Offline = true};
        }
      }
    }
    return base::fail(base::Error(friendlyNetworkOrAuthError(err)));
  }

  // The panel client's login: the answer's, or the typed one when the answer has none.
  // Keeping the session and the keys under it lets the offline sign-in find them again.
  std::string user = ctx.panel.LoginName();
  // The session is saved before the keys are listed. A save failure is only logged and does not
  // fail the sign-in.
  if (auto r = session::Save(answer->Token, user); !r) base::logf("app: save session: %v", r.error());
  auto kc = loadKeysWithCache(ctx);
  // When listing failed and no cache exists, the keys come from the login answer itself, filtered
  // to the WireGuard-TURN ones. They are cached so a later offline sign-in can find them.
  if (kc.err && !kc.keys) {
    kc.keys = filterWGTurn(answer->User.Keys);
    kc.fromCache = false;
    if (auto r = keycache::SaveKeys(user, *kc.keys); !r) base::logf("app: SaveKeys (login fallback): %v", r.error());
  }
  reportDesktopMeta(ctx);
  return LoginResponse{.Token = answer->Token, .Login = user, .Keys = std::move(kc.keys),
                       .FromCache = kc.fromCache, .Restored = false, .Offline = kc.fromCache};
}

// A load error fails the call, and a missing session returns an empty optional. Once restored, the
// call succeeds even if Keys is null.
base::Result<std::optional<LoginResponse>> restoreSession(AccountContext& ctx) {
  auto saved = session::Load();
  if (!saved) return base::fail(saved.error());
  if (!*saved) return std::optional<LoginResponse>();
  const session::Data& s = **saved;
  resetPanelBase(ctx.panel);
  ctx.panel.RestoreToken(s.Token, s.Login);
  auto kc = loadKeysWithCache(ctx);
  reportDesktopMeta(ctx);
  return std::optional<LoginResponse>(LoginResponse{.Token = s.Token, .Login = s.Login, .Keys = std::move(kc.keys),
                                                    .FromCache = kc.fromCache, .Restored = true,
                                                    .Offline = kc.fromCache});
}

base::Result<std::vector<panel::Key>> listKeys(AccountContext& ctx) {
  auto kc = loadKeysWithCache(ctx);
  // Once the panel has answered, even an empty list is a success. A cached list is returned only
  // when it is non-empty; otherwise the listing error is the result.
  if (!kc.err) return kc.keys.value_or(std::vector<panel::Key>{});
  if (kc.keys && !kc.keys->empty()) return std::move(*kc.keys);
  return base::fail(*kc.err);
}

KeysResult listKeysStatus(AccountContext& ctx) {
  auto kc = loadKeysWithCache(ctx);
  KeysResult r{.Keys = std::move(kc.keys), .FromCache = kc.fromCache};
  // A cached list is marked either auth-expired or offline, depending on the listing error.
  if (r.FromCache) {
    if (isAuthError(kc.err)) {
      r.AuthExpired = true;
      r.Message = "Session expired. Sign in again to refresh keys.";
    } else {
      r.Offline = true;
    }
  }
  // This step overrides the previous one when no keys are left. For example, an auth error with an
  // empty cached list first gets "…to refresh keys." and then ends with "Session expired. Sign in
  // again." and Offline false.
  if (kc.err && (!r.Keys || r.Keys->empty())) {
    if (isAuthError(kc.err)) {
      r.Offline = false;
      r.AuthExpired = true;
      r.Message = "Session expired. Sign in again.";
    } else {
      r.Offline = true;
      r.Message = "No saved keys available while offline.";
    }
  }
  return r;
}

void signOut(AccountContext& ctx) {
  // The tunnel is taken down before the panel session ends and the stores are cleared. The
  // in-memory relay configuration is forgotten last.
  ctx.tunnelDown();
  ctx.panel.Logout();
  // Each store is cleared whatever the others do; failures only reach the log.
  if (auto r = session::Clear(); !r) base::logf("app: Logout: session: %v", r.error());
  if (auto r = keycache::ClearKeys(); !r) base::logf("app: Logout: keys: %v", r.error());
  if (auto r = config::ClearServiceCaches(); !r) base::logf("app: Logout: relay caches: %v", r.error());
  ctx.resetRelayConfig();
}

}  // namespace app
