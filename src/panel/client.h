// The panel API client: signs a user in, lists the account's keys and downloads a key's
// WireGuard configuration. The application owns one Client; the sign-in flows write its
// token and login, requests and the desktop-meta reports read them.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "http/client.h"
#include "panel/key.h"

namespace panel {

inline constexpr std::size_t kMaxBody = 8 << 20;  // answers are cut here
inline constexpr std::chrono::seconds kRequestTimeout{30};

// Adds "User-Agent" and "X-Client-App", replacing earlier values.
void setClientIdentity(http::Request& req);

class Client {
 public:
  explicit Client(std::string_view base = "");

  // A non-empty URL becomes the base with every trailing "/" removed.
  void SetBase(std::string_view url);
  std::string Base() const;
  std::string Token() const;
  std::string LoginName() const;
  void RestoreToken(std::string token, std::string login);
  void Logout();

  base::Result<LoginResult> Login(const std::string& login, const std::string& password);
  base::Result<std::vector<Key>> ListKeys();
  base::Result<std::vector<Key>> ListWireGuardTurnKeys();
  // The key's WireGuard configuration text, byte for byte.
  base::Result<std::string> DownloadKey(const std::string& keyRef);

 private:
  // The JSON envelope: headers, optional bearer, body cap and the panel's error forms.
  base::Result<std::string> request(const std::string& method, const std::string& path,
                                    const std::optional<base::Json>& body, bool authorised);

  // Fields are read and written from the bridge's threads and background reports, so
  // they are guarded; no request runs under the lock.
  mutable std::mutex mu_;
  std::string base_;
  std::string token_;
  base::Duration httpTimeout_ = kRequestTimeout;
  std::string login_;
};

}  // namespace panel
