/*
 * Runs the desktop's opener for web addresses, applications and working-directory files. When this
 * process is root, each command is first rewritten to run as the invoking user. Addresses must be
 * http or https, and paths must lie inside the working directory, before any command is built.
 * Each command goes through the shared runner, and a failure is returned with the opener's output.
 */
#include "osutil/open.h"

#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/runner.h"
#include "base/strings.h"
#include "base/user.h"
#include "workdir/workdir.h"

namespace osutil {

namespace {

constexpr const char* kLaunchctl = "/bin/launchctl";
constexpr const char* kSudo = "/usr/bin/sudo";
constexpr const char* kDarwinOpen = "/usr/bin/open";

// A browser or file manager started by root would give the desktop root's rights: the
// opener runs as the person who started the program.
base::Result<base::Command> onUsersBehalf(base::Command cmd, Platform platform) {
  // Without root there are no rights to drop, so the command runs as built.
  if (::geteuid() != 0) return cmd;
  auto user = base::invokingUser();
  if (!user) {
    return base::fail(base::Error("refusing to open it as root: the user who started the program is unknown "
                                  "(start it with sudo)"));
  }
  std::string uid = std::to_string(user->uid);
  if (platform == Platform::Darwin) {
    // The user's login session (for the window server), as the user.
    std::vector<std::string> args{"asuser", uid, kSudo, "-u", "#" + uid, "--", kDarwinOpen};
    args.insert(args.end(), cmd.args.begin(), cmd.args.end());
    cmd.program = kLaunchctl;
    cmd.args = std::move(args);
    return cmd;
  }
  // The child's environment keeps everything else, but HOME, USER and LOGNAME are replaced with
  // the invoking user's, so the opener does not see root's home.
  std::vector<std::string> env = base::childEnvironment(cmd);
  std::erase_if(env, [](const std::string& e) {
    return base::hasPrefix(e, "HOME=") || base::hasPrefix(e, "USER=") || base::hasPrefix(e, "LOGNAME=");
  });
  env.push_back("HOME=" + user->home);
  env.push_back("USER=" + user->name);
  env.push_back("LOGNAME=" + user->name);
  cmd.env = std::move(env);
  cmd.user = std::move(*user);
  return cmd;
}

// The path with every link resolved, when it lies inside the working directory (compared
// component by component, so "/work-other" is not inside "/work").
base::Result<std::string> insideWorkDir(std::string_view path) {
  auto root = workdir::Path();
  if (!root) return base::fail(root.error());
  std::error_code ec;
  // Both sides are resolved the same way. weakly_canonical resolves links in the existing part of
  // a path, so a target that does not exist can still be compared.
  std::filesystem::path realRoot = std::filesystem::weakly_canonical(std::filesystem::absolute(*root, ec), ec);
  if (ec) return base::fail(base::sysError("resolve", *root, ec.value()));
  std::filesystem::path target =
      std::filesystem::weakly_canonical(std::filesystem::absolute(std::filesystem::path(path), ec), ec);
  if (ec) return base::fail(base::sysError("resolve", std::string(path), ec.value()));
  auto t = target.begin();
  // Each component of the root must equal the target's component in turn. For example, root /work
  // and target /work-other/x differ at the second component and are refused.
  for (const auto& part : realRoot) {
    if (part.empty()) continue;
    if (t == target.end() || *t != part) {
      return base::failf("refusing to reveal %s: not inside the working directory", std::string(path));
    }
    ++t;
  }
  return target.string();
}

}  // namespace

base::Result<void> OpenURL(std::string_view url, Platform platform) {
  std::string address = base::trimSpace(url);
  if (address.empty()) return base::fail(base::Error("empty url"));
  if (!base::hasPrefix(address, "http://") && !base::hasPrefix(address, "https://")) {
    return base::fail(base::Error("refusing to open non-http(s) url"));
  }
  auto cmd = onUsersBehalf({.program = platform == Platform::Darwin ? "open" : "xdg-open", .args = {address}},
                           platform);
  if (!cmd) return base::fail(cmd.error());
  auto r = base::runner().run(*cmd);
  if (!r.ok()) return base::failf("open url: %w — %s", *r.error, base::trimSpace(r.output));
  return {};
}

base::Result<void> OpenApplication(std::string_view name) {
  auto cmd = onUsersBehalf({.program = "open", .args = {"-a", std::string(name)}}, Platform::Darwin);
  if (!cmd) return base::fail(cmd.error());
  auto r = base::runner().run(*cmd);
  if (!r.ok()) return base::failf("%w — %s", *r.error, r.output);
  return {};
}

base::Result<void> RevealPath(std::string_view path, Platform platform) {
  if (path.empty()) return base::fail(base::Error("empty path"));
  auto target = insideWorkDir(path);
  if (!target) return base::fail(target.error());
  if (platform == Platform::Darwin) {
    auto cmd = onUsersBehalf({.program = "open", .args = {"-R", *target}}, platform);
    if (!cmd) return base::fail(cmd.error());
    auto r = base::runner().run(*cmd);
    if (!r.ok()) return base::failf("open -R: %w — %s", *r.error, r.output);
    return {};
  }
  // Linux is given the folder that holds the target rather than the file, which would be opened
  // itself.
  auto cmd = onUsersBehalf({.program = "xdg-open", .args = {base::dirName(*target)}}, platform);
  if (!cmd) return base::fail(cmd.error());
  auto r = base::runner().run(*cmd);
  if (!r.ok()) return base::failf("xdg-open: %w — %s", *r.error, r.output);
  return {};
}

}  // namespace osutil
