// Who the program works for. It runs as root, started by a person through sudo (or, on
// macOS, through the administrator prompt): files that person owns may be trusted, and
// what opens on their desktop runs as them, never as root.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace base {

struct UserIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
  std::string name;
  std::string home;
};

// The person who started this process: SUDO_UID, with the group and supplementary groups
// the user database gives it; on macOS without sudo, the user logged in at the console. nullopt
// when there is none, when it is root, or when the user database does not know the uid.
std::optional<UserIdentity> invokingUser();

// The user database's record of `uid` with its groups, or nullopt.
std::optional<UserIdentity> lookupUser(uid_t uid);

}  // namespace base
