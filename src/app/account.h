// Sign-in, session restore, key listing and sign-out: the flows behind the App's
// account bridge methods. Their aim is a client that stays usable without the panel: a
// network failure falls back to the saved session and the cached key list, and the
// results say whether what the page shows came from the server or from the cache.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "panel/key.h"

namespace panel {
class Client;
}  // namespace panel

namespace app {

// The result of Login and RestoreSession.
struct LoginResponse {
  std::string Token;
  std::string Login;
  std::optional<std::vector<panel::Key>> Keys;  // null when none were obtained
  bool FromCache = false;
  bool Restored = false;
  bool Offline = false;  // always FromCache
};
base::Json toJson(const LoginResponse& r);

// The result of ListKeysStatus.
struct KeysResult {
  std::optional<std::vector<panel::Key>> Keys;
  bool FromCache = false;
  bool Offline = false;
  bool AuthExpired = false;  // left out when false
  std::string Message;       // left out when empty
};
base::Json toJson(const KeysResult& r);

// What the flows need from the application object.
struct AccountContext {
  panel::Client& panel;
  // Runs a task in the background, owned by the application.
  std::function<void(std::function<void()>)> background;
  // One desktop-meta report (run in the background by the flows).
  std::function<void()> sendDesktopMeta;
  // Takes the tunnel down; its result does not matter to sign-out.
  std::function<void()> tunnelDown;
  // Forgets the relay configuration in force (under the application's lock).
  std::function<void()> resetRelayConfig;
};

base::Result<LoginResponse> signIn(AccountContext& ctx, const std::string& login, const std::string& password);
// nullopt when no session is saved.
base::Result<std::optional<LoginResponse>> restoreSession(AccountContext& ctx);
base::Result<std::vector<panel::Key>> listKeys(AccountContext& ctx);
KeysResult listKeysStatus(AccountContext& ctx);
void signOut(AccountContext& ctx);

// The service of a key reference: the cached key's own service name when a cached key is
// named so, else the service part of the reference (empty: the default service).
std::string resolveKeyService(const panel::Client& panel, std::string_view ref);

}  // namespace app
