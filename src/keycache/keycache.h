// Offline copies of what the panel sent: the account's last key list ("cache/keys.json")
// and each key's last WireGuard configuration ("wireguard/<name>.conf"), in the working
// directory. Missing or damaged files read as "nothing stored".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "panel/key.h"

namespace keycache {

// Two login names are the same under full Unicode case folding ("Straße" is "STRASSE").
bool sameLogin(std::string_view a, std::string_view b);

// "keys.json" in "cache", creating the folder.
base::Result<std::string> keysPath();
// Keeps the list under the trimmed login; a blank login writes nothing.
base::Result<void> SaveKeys(const std::string& login, const std::vector<panel::Key>& keys);
// The list saved for the same login (see sameLogin), else nullopt.
base::Result<std::optional<std::vector<panel::Key>>> LoadKeys(const std::string& login);
base::Result<void> ClearKeys();

// The key's config file in the WireGuard folder; "." and ".." are refused
// (panel::checkKeyRef).
base::Result<std::string> confPath(std::string_view keyRef);
base::Result<void> SaveConfig(std::string_view keyRef, std::string_view bytes);
// The saved bytes; nullopt when the file is missing or empty.
base::Result<std::optional<std::string>> LoadConfig(std::string_view keyRef);

}  // namespace keycache
