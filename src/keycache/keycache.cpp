/*
 * Keeps offline copies, under the working directory, of the last key list for a login as one JSON
 * file and of each key's WireGuard configuration as its own file. SaveKeys writes the trimmed
 * login, a local timestamp and the keys. LoadKeys checks each field's type and answers nullopt for
 * a missing file, damaged JSON, a bad field or another login. It fails only when the path or the
 * read fails. Config paths come from confPath, which checks the key reference before joining its
 * file name onto the WireGuard folder.
 */
#include "keycache/keycache.h"
#include "keycache/keycache_internal.h"

#include <utf8proc.h>

#include <cstdlib>

#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "wireguard/conf.h"
#include "workdir/workdir.h"

namespace keycache {

namespace {

// Full case folding; text that is not valid UTF-8 is compared as it stands.
std::string caseFold(std::string_view s) {
  // utf8proc_map allocates the result into `out` and returns its length, or a negative error code
  // when the input is not valid UTF-8.
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_CASEFOLD));
  if (n < 0) return std::string(s);
  std::string folded(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  // The buffer was allocated by utf8proc with malloc, so it is released with free once copied.
  std::free(out);
  return folded;
}

}  // namespace

// Exact equality is tried first, so identical names skip both foldings.
bool sameLogin(std::string_view a, std::string_view b) { return a == b || caseFold(a) == caseFold(b); }

// Creates the cache folder on every call, so LoadKeys and ClearKeys also create it; a workdir or
// mkdir failure is returned as is.
base::Result<std::string> keysPath() {
  auto dir = workdir::Path();
  if (!dir) return base::fail(dir.error());
  std::string cache = base::joinPath(*dir, "cache");
  if (auto r = base::mkdirAll(cache, base::kDirectory); !r) return base::fail(r.error());
  return base::joinPath(cache, "keys.json");
}

base::Result<void> SaveKeys(const std::string& login, const std::vector<panel::Key>& keys) {
  std::string trimmed = base::trimSpace(login);
  // A blank login succeeds without touching the file, so any list saved earlier stays.
  if (trimmed.empty()) return {};
  auto file = keysPath();
  if (!file) return base::fail(file.error());
  base::Json j;
  j["login"] = trimmed;
  j["saved_at"] = base::formatRFC3339Local(base::clock().now(), true);
  j["keys"] = panel::toJson(keys);
  return base::writeFileAtomic(*file, base::marshalIndent(j), base::kPrivateFile);
}

base::Result<std::optional<std::vector<panel::Key>>> LoadKeys(const std::string& login) {
  using Found = std::optional<std::vector<panel::Key>>;
  std::string trimmed = base::trimSpace(login);
  if (trimmed.empty()) return Found();
  auto file = keysPath();
  if (!file) return base::fail(file.error());
  auto text = base::readOwnFile(*file);
  if (!text) {
    if (base::isNotExist(text.error())) return Found();
    return base::fail(text.error());
  }
  // Damage of any kind reads as nothing stored.
  auto j = base::parseJson(*text);
  // JSON null is accepted but carries no login, so it ends at the login check below as nullopt.
  if (!j || !(j->is_object() || j->is_null())) return Found();
  std::string stored;
  std::vector<panel::Key> keys;
  if (j->is_object()) {
    // A null login counts as absent; any other non-text value makes the file read as nothing
    // stored.
    if (auto it = j->find("login"); it != j->end() && !it->is_null()) {
      if (!it->is_string()) return Found();
      stored = it->get<std::string>();
    }
    if (auto it = j->find("saved_at"); it != j->end() && !it->is_null()) {
      if (!it->is_string() || !base::parseRFC3339(it->get<std::string>())) return Found();
    }
    // Without "keys", a matching login yields an empty list rather than nullopt.
    if (auto it = j->find("keys"); it != j->end()) {
      auto list = panel::keysFromJson(*it);
      if (!list) return Found();
      keys = std::move(*list);
    }
  }
  // The stored login must be present and match under case folding; e.g. stored "Alice" matches a
  // request for " ALICE " after trimming.
  if (stored.empty() || !sameLogin(stored, trimmed)) return Found();
  return Found(std::move(keys));
}

base::Result<void> ClearKeys() {
  auto file = keysPath();
  if (!file) return base::fail(file.error());
  return base::removeFile(*file);
}

std::string configFileName(std::string_view keyRef) { return wireguard::sanitizeName(keyRef) + ".conf"; }

base::Result<std::string> confPath(std::string_view keyRef) {
  // The key reference is checked before the WireGuard folder is looked up, so a refused reference
  // never reaches the file system.
  if (auto valid = panel::checkKeyRef(keyRef); !valid) return base::fail(valid.error());
  auto dir = workdir::WireGuardDir();
  if (!dir) return base::fail(dir.error());
  return base::joinPath(*dir, configFileName(keyRef));
}

base::Result<void> SaveConfig(std::string_view keyRef, std::string_view bytes) {
  auto file = confPath(keyRef);
  if (!file) return base::fail(file.error());
  return base::writeFileAtomic(*file, bytes, base::kPrivateFile);
}

base::Result<std::optional<std::string>> LoadConfig(std::string_view keyRef) {
  auto file = confPath(keyRef);
  if (!file) return base::fail(file.error());
  auto text = base::readOwnFile(*file);
  if (!text) {
    if (base::isNotExist(text.error())) return std::optional<std::string>();
    return base::fail(text.error());
  }
  // An empty file reads like a missing one.
  if (text->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*text));
}

}  // namespace keycache
