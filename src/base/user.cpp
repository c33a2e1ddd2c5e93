/*
 * Reads account details from the password and group databases into a UserIdentity. It also finds
 * the non-root person the program acts for: the uid sudo leaves in SUDO_UID or, on macOS, the
 * owner of the console.
 */
#include "base/user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"
#include "base/parse_int.h"

namespace base {

namespace {

std::optional<unsigned long> parseId(const std::string& text) {
  auto v = parseInt<unsigned long>(text);
  // Rejects the all-ones value of uid_t and anything above it, so a parsed id always fits in
  // uid_t.
  if (!v || *v > static_cast<unsigned long>(static_cast<uid_t>(-1)) - 1) return std::nullopt;
  return v;
}

}  // namespace

std::optional<UserIdentity> lookupUser(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  UserIdentity u;
  u.uid = pw.pw_uid;
  u.gid = pw.pw_gid;
  u.name = pw.pw_name ? pw.pw_name : "";
  u.home = pw.pw_dir ? pw.pw_dir : "";
  int count = 64;
  for (int attempt = 0; attempt < 4; ++attempt) {
#ifdef __APPLE__
    std::vector<int> groups(static_cast<std::size_t>(count));
    int n = count;
    if (::getgrouplist(u.name.c_str(), static_cast<int>(u.gid), groups.data(), &n) >= 0) {
      for (int i = 0; i < n; ++i) u.groups.push_back(static_cast<gid_t>(groups[static_cast<std::size_t>(i)]));
      break;
    }
#else
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    int n = count;
    if (::getgrouplist(u.name.c_str(), u.gid, groups.data(), &n) >= 0) {
      u.groups.assign(groups.begin(), groups.begin() + n);
      break;
    }
#endif
    // The next buffer holds the count the call reported when that is larger, and otherwise four
    // times as many: 64, 256, 1024, then 4096.
    count = n > count ? n : count * 4;
  }
  // When no group list was obtained, the primary group alone stands in.
  if (u.groups.empty()) u.groups.push_back(u.gid);
  return u;
}

std::optional<UserIdentity> invokingUser() {
  std::optional<unsigned long> uid = parseId(getenv("SUDO_UID"));
#ifdef __APPLE__
  if (!uid) {
    // The administrator prompt leaves no trace of its caller; the console's owner is the
    // person in front of the machine.
    struct stat st{};
    if (::stat("/dev/console", &st) == 0) uid = st.st_uid;
  }
#endif
  if (!uid || *uid == 0) return std::nullopt;
  return lookupUser(static_cast<uid_t>(*uid));
}

}  // namespace base
