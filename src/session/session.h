// The saved sign-in session: "session.json" in the working directory holds the login and
// when it was saved; the token itself lives in the system credential store.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/time_types.h"

namespace session {

struct Data {
  std::string Token;  // written empty; filled from the credential store on load
  std::string Login;
  base::SystemTime SavedAt{};
  std::string Note;  // written empty, ignored when read
};

// "session.json" in the working directory.
base::Result<std::string> path();
// Keeps the session: the token in the credential store, the rest in the file. An empty
// token clears the session. When the token cannot be stored nothing is written.
base::Result<void> Save(const std::string& token, const std::string& login);
// The saved session with its token, or nullopt when there is none (no file, a damaged
// file, no token).
base::Result<std::optional<Data>> Load();
// Removes the file and the stored token; either being absent is success.
base::Result<void> Clear();

}  // namespace session
