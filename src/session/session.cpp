/*
 * Keeps the saved sign-in in two places: the login and save time in a private JSON file, the token
 * in the system credential store. Save stores the token before writing the file, so a refused
 * token leaves the file untouched. Load reads the file and takes the token from the store, moving
 * a token still found in an older file over to it. Clear attempts both removals and reports the
 * first failure.
 */
#include "session/session.h"

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "session/credential_store.h"
#include "workdir/workdir.h"

namespace session {

namespace {

std::string encode(const Data& d) {
  base::Json j;
  j["token"] = d.Token;
  j["login"] = d.Login;
  // Written in local time with the offset, in the RFC 3339 form that decode parses back.
  j["saved_at"] = base::formatRFC3339Local(d.SavedAt, true);
  if (!d.Note.empty()) j["note"] = d.Note;
  return base::marshalIndent(j);
}

// Damage of any kind (bad JSON, a field of the wrong type, a bad time) reads as nullopt.
std::optional<Data> decode(const std::string& text) {
  auto j = base::parseJson(text);
  if (!j) return std::nullopt;
  // A file holding just null decodes as an empty record, which Load then treats like a file with
  // no token.
  if (j->is_null()) return Data{};
  if (!j->is_object()) return std::nullopt;
  Data d;
  // Token and login share one rule: absent or null keeps the empty string, and any other
  // non-string rejects the whole file.
  for (auto [key, field] : {std::pair{"token", &d.Token}, std::pair{"login", &d.Login}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  if (auto it = j->find("saved_at"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    auto t = base::parseRFC3339(it->get<std::string>());
    if (!t) return std::nullopt;
    d.SavedAt = *t;
  }
  return d;
}

base::Result<void> writeData(const std::string& file, const Data& d) {
  // Private permissions, and written atomically so a reader sees either the old or the new file.
  return base::writeFileAtomic(file, encode(d), base::kPrivateFile);
}

}  // namespace

base::Result<std::string> path() {
  auto dir = workdir::Path();
  if (!dir) return base::fail(dir.error());
  return base::joinPath(*dir, "session.json");
}

base::Result<void> Save(const std::string& token, const std::string& login) {
  if (token.empty()) return Clear();
  auto file = path();
  if (!file) return base::fail(file.error());
  if (auto r = storeSecret(token); !r) return base::failf("save session: %w", r.error());
  // The token field is always empty here; only the login and the current time reach the file.
  return writeData(*file, Data{.Token = "", .Login = login, .SavedAt = base::clock().now()});
}

base::Result<std::optional<Data>> Load() {
  auto file = path();
  if (!file) return base::fail(file.error());
  auto text = base::readOwnFile(*file);
  if (!text) {
    if (base::isNotExist(text.error())) return std::optional<Data>();
    return base::fail(text.error());
  }
  auto data = decode(*text);
  // A damaged file reads as no session, not as an error.
  if (!data) return std::optional<Data>();
  if (!data->Token.empty()) {
    // A file from before the credential store held the token: move the token there. The
    // file keeps it until the move has succeeded, so a failed move loses nothing.
    if (storeSecret(data->Token)) {
      Data cleared = *data;
      cleared.Token.clear();
      if (auto r = writeData(*file, cleared); !r) base::logf("session: rewrite without token: %v", r.error());
    }
  } else {
    auto secret = loadSecret();
    if (!secret) base::logf("session: %v", secret.error());
    // A lookup failure is logged and read as no token, so Load returns nullopt rather than an
    // error.
    data->Token = secret && *secret ? **secret : "";
  }
  if (data->Token.empty()) return std::optional<Data>();
  return data;
}

base::Result<void> Clear() {
  std::optional<base::Error> first;
  auto file = path();
  if (!file) first = file.error();
  else if (auto r = base::removeFile(*file); !r) first = r.error();
  if (auto r = deleteSecret(); !r && !first) first = r.error();
  if (first) return base::fail(*first);
  return {};
}

}  // namespace session
