// The system credential store, seen as the one item that holds the session token: the
// login Keychain on macOS, the Secret Service (gnome-keyring, KWallet) through libsecret
// on Linux. Never a file.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace session {

// Where the item lives: the Keychain's service and account, the Secret Service's
// attributes of the same names.
inline constexpr const char* kCredentialService = "Kelvo Zizo Dadevod";
inline constexpr const char* kCredentialAccount = "session-token";

// Stores the secret, replacing any earlier value. Fails when no credential store is
// reachable.
base::Result<void> storeSecret(const std::string& secret);
// The stored secret; nullopt when there is no item.
base::Result<std::optional<std::string>> loadSecret();
// Removes the item; a missing item is success.
base::Result<void> deleteSecret();

}  // namespace session
