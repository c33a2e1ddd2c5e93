/*
 * Reads files either plainly or under the own-file rules, and writes them through a temporary file
 * that is renamed into place. The own-file rules work by opening the folder without following a
 * link, opening the file relative to that descriptor with O_NOFOLLOW, and checking type, link
 * count and owner on the opened descriptor. FileWriter creates its temporary file exclusively in a
 * folder it holds open, sets the mode and syncs on the descriptor, confirms the name still holds
 * its file, and renames. checkTrustedDir resolves a path component by component, checking owner
 * and mode at each step. Lexical path helpers and TempDir, whose base tempBase chooses by
 * effective uid, complete the file.
 */
#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/fd.h"
#include "base/format.h"
#include "base/strings.h"

namespace base {

namespace {

// Reads 64 KiB at a time, retrying EINTR, until read returns 0. The buffer is reused, so each view
// is valid only during its callback.
Result<void> readChunks(int fd, const std::string& path, const std::function<void(std::string_view)>& chunk) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", path, errno));
    }
    if (n == 0) return {};
    chunk(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

// The refusal of a root process to follow a link planted in a path it opens.
Error linkNotFollowed(const std::string& path) {
  // Carries ELOOP, the errno an O_NOFOLLOW open of a link fails with, so callers that test the
  // code treat both the same way.
  return Error::withRecord(SysError{ELOOP}, "open " + path + ": a symbolic link, not followed");
}

Result<int> openFolderNoFollow(const std::string& dir);

Error refused(std::string_view op, const std::string& path, std::string_view why) {
  // Carries EPERM, so isPermission() is true for every refusal.
  return Error::withRecord(SysError{EPERM}, std::string(op) + " " + path + ": " + std::string(why));
}

// Opens a file of the program's own under the rules of readOwnFile. With a `createMode`,
// a missing file is created exclusively with that mode (whatever the umask). `op` names the
// operation in errors, `notDone` what was not done to a file that breaks a rule.
Result<UniqueFd> openOwnFile(const std::string& path, int flags, mode_t createMode, std::string_view op,
                             std::string_view notDone) {
  // Everything below goes through openat/fstatat on this folder descriptor. A later change to the
  // folder's name cannot redirect the file that is opened.
  auto dir = openFolderNoFollow(dirName(path));
  if (!dir) return fail(dir.error());
  UniqueFd dirFd(*dir);
  std::string name = baseName(path);
  // Non-blocking so that a FIFO in the file's place cannot hang the open.
  const int openFlags = flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd;
  // O_CREAT|O_EXCL never opens an existing file or follows a link. fchmod then sets the exact
  // mode, because open's mode is reduced by the umask.
  if (createMode != 0) {
    fd.reset(::openat(dirFd.get(), name.c_str(), openFlags | O_CREAT | O_EXCL, createMode));
    if (fd && ::fchmod(fd.get(), createMode) != 0) return fail(sysError("chmod", path, errno));
  }
  // Opens an existing file when no creation was asked for, or when creation lost to an existing
  // file. Other creation errors keep their errno.
  if (!fd && (createMode == 0 || errno == EEXIST)) fd.reset(::openat(dirFd.get(), name.c_str(), openFlags));
  if (!fd) {
    // errno is saved before fstatat can overwrite it. If the entry cannot be inspected, the open's
    // own error is reported.
    int e = errno;
    struct stat st{};
    if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return fail(linkNotFollowed(path));
      if (!S_ISREG(st.st_mode)) return fail(refused(op, path, "not a regular file"));  // a FIFO with no reader
    }
    return fail(sysError(std::string(op), path, e));
  }
  struct stat st{};
  // The checks run on the opened descriptor, so they describe the file actually opened, not
  // whatever the name holds later.
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(refused(op, path, "not a regular file"));
  // A file that has a second hard link has st_nlink 2 and is refused.
  if (st.st_nlink != 1) return fail(refused(op, path, "the file has another name (a hard link), " + std::string(notDone)));
  if (::geteuid() == 0 && st.st_uid != 0) {
    return fail(refused(op, path,
                        sprintf("owned by uid %d, not by root, %s: as root the program uses only the files it "
                                "wrote itself",
                                st.st_uid, notDone)));
  }
  return fd;
}

}  // namespace

Result<void> readFileChunks(const std::string& path, const std::function<void(std::string_view)>& chunk) {
  // Non-blocking: a FIFO in a file's place reads as empty instead of hanging the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(sysError("open", path, errno));
  return readChunks(fd.get(), path, chunk);
}

Result<std::string> readOwnFile(const std::string& path) {
  std::string out;
  // On failure the partly read content is dropped and only the error is returned.
  if (auto r = readOwnFileChunks(path, [&](std::string_view c) { out.append(c); }); !r) return fail(r.error());
  return out;
}

Result<void> readOwnFileChunks(const std::string& path, const std::function<void(std::string_view)>& chunk) {
  auto fd = openOwnFile(path, O_RDONLY, 0, "open", "not read");
  if (!fd) return fail(fd.error());
  return readChunks(fd->get(), path, chunk);
}

Result<UniqueFd> openOwnFileForAppend(const std::string& path, mode_t mode) {
  auto fd = openOwnFile(path, O_WRONLY | O_APPEND, mode, "open", "not written");
  if (!fd) return fd;
  // Setting the flags to just O_APPEND clears the O_NONBLOCK used for the open, so the descriptor
  // blocks as the header promises.
  if (::fcntl(fd->get(), F_SETFL, O_APPEND) != 0) return fail(sysError("open", path, errno));
  return fd;
}

Result<std::string> readFile(const std::string& path) {
  std::string out;
  if (auto r = readFileChunks(path, [&](std::string_view c) { out.append(c); }); !r) return fail(r.error());
  return out;
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto w = FileWriter::create(path);
  if (!w) return fail(w.error());
  // An early return destroys the writer, and its destructor removes the temporary file.
  if (auto r = w->write(data); !r) return r;
  return w->commit(mode);
}

namespace {

std::string octal(mode_t mode) {
  char buf[16];
  // Keeps the permission and special bits as four octal digits. A directory mode 040755 prints
  // "0755".
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Six letters and digits from the system's random source, for a temporary file name.
std::string randomSuffix() {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string out;
  // sizeof letters - 1 leaves out the terminating NUL, so only letters and digits are picked.
  for (int i = 0; i < 6; ++i) out += letters[rd() % (sizeof letters - 1)];
  return out;
}

// Two stats name the same file exactly when device and inode both match.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens a folder for *at() calls; a link in its place is refused, not followed.
Result<int> openFolderNoFollow(const std::string& dir) {
  // When the open fails, lstat tells a link apart so it gets the link-specific refusal. Any other
  // failure keeps the open's errno.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  int e = errno;
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return fail(linkNotFollowed(dir));
  }
  return fail(sysError("open", dir, e));
}

}  // namespace

Result<FileWriter> FileWriter::create(const std::string& path, Temp temp) {
  std::string name = baseName(path);
  // baseName("/") is "/". These names cannot be created as a file, so they are rejected before any
  // folder is opened.
  if (path.empty() || name == "/" || name == "." || name == "..") {
    return fail(Error::withRecord(SysError{EINVAL}, "write " + path + ": not a file name"));
  }
  FileWriter w;
  w.path_ = path;
  auto dir = openFolderNoFollow(dirName(path));
  if (!dir) return fail(dir.error());
  w.dirFd_.reset(*dir);
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (temp == Temp::Fixed) {
    w.tempName_ = name + ".tmp";
    // unlinkat removes a link itself, never its target.
    if (::unlinkat(w.dirFd_.get(), w.tempName_.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(sysError("remove", w.tempPath(), errno));
    }
    w.fd_.reset(::openat(w.dirFd_.get(), w.tempName_.c_str(), kCreate, 0600));
    if (!w.fd_) {
      int e = errno;
      std::string tmp = w.tempPath();
      // The name is cleared so the destructor's abandon() never unlinks a file this writer did not
      // create.
      w.tempName_.clear();
      return fail(sysError("open", tmp, e));
    }
  } else {
    // Only EEXIST is retried with a new name, up to 100 times. Any other error stops at once.
    for (int attempt = 0; attempt < 100 && !w.fd_; ++attempt) {
      w.tempName_ = "." + name + ".tmp-" + randomSuffix();
      w.fd_.reset(::openat(w.dirFd_.get(), w.tempName_.c_str(), kCreate, 0600));
      if (!w.fd_ && errno != EEXIST) break;
    }
    if (!w.fd_) {
      int e = errno;
      w.tempName_.clear();
      return fail(sysError("open", path, e));
    }
  }
  return w;
}

FileWriter::FileWriter(FileWriter&& o) noexcept
    : path_(std::move(o.path_)), tempName_(std::move(o.tempName_)), dirFd_(std::move(o.dirFd_)), fd_(std::move(o.fd_)) {
  // The moved-from writer keeps no name, so its destructor removes nothing.
  o.tempName_.clear();
}

FileWriter& FileWriter::operator=(FileWriter&& o) noexcept {
  if (this != &o) {
    // The file this writer was working on is removed before it takes over the other writer's.
    abandon();
    path_ = std::move(o.path_);
    tempName_ = std::move(o.tempName_);
    dirFd_ = std::move(o.dirFd_);
    fd_ = std::move(o.fd_);
    o.tempName_.clear();
  }
  return *this;
}

FileWriter::~FileWriter() { abandon(); }

std::string FileWriter::tempPath() const { return joinPath(dirName(path_), tempName_); }

// Removes the temporary file, but only while its name still holds the file this writer
// made: another writer may have taken the fixed name since.
void FileWriter::abandon() {
  // A writer with no descriptor (moved from or committed) skips the unlink and only releases the
  // folder.
  if (fd_) {
    struct stat mine{}, named{};
    if (!tempName_.empty() && ::fstat(fd_.get(), &mine) == 0 &&
        ::fstatat(dirFd_.get(), tempName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(mine, named)) {
      ::unlinkat(dirFd_.get(), tempName_.c_str(), 0);
    }
    fd_.reset();
  }
  dirFd_.reset();
  tempName_.clear();
}

Result<void> FileWriter::write(std::string_view chunk) {
  // A write after commit, or after a failed commit, is refused with EBADF.
  if (!fd_) return fail(Error::withRecord(SysError{EBADF}, "write " + path_ + ": writer is closed"));
  if (auto written = writeAll(fd_.get(), chunk); !written) {
    const auto* sys = written.error().find<SysError>();
    // The error from writeAll names no path, so it is rebuilt to name the temporary file while
    // keeping its errno, or EIO if there is none.
    return fail(sysError("write", tempPath(), sys ? sys->code : EIO));
  }
  return {};
}

Result<void> FileWriter::commit(mode_t mode) {
  if (!fd_) return fail(Error::withRecord(SysError{EBADF}, "write " + path_ + ": writer is closed"));
  // errno is passed by value at the call, before abandon()'s system calls can change it.
  auto failed = [&](const char* op, int e) {
    Error err = sysError(op, path_, e);
    abandon();
    return fail(std::move(err));
  };
  // fchmod on the descriptor gives the exact requested mode whatever the umask. fsync puts the
  // data on disk before the destination name points to it.
  if (::fchmod(fd_.get(), mode) != 0) return failed("chmod", errno);
  if (::fsync(fd_.get()) != 0) return failed("sync", errno);
  struct stat mine{}, named{};
  if (::fstat(fd_.get(), &mine) != 0) return failed("stat", errno);
  // Renaming a name that now holds another writer's file would publish that file. Such a commit
  // fails with EAGAIN and removes only this writer's file.
  if (::fstatat(dirFd_.get(), tempName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(mine, named)) {
    Error err = Error::withRecord(SysError{EAGAIN}, "rename " + tempPath() + ": replaced by another writer");
    abandon();
    return fail(std::move(err));
  }
  // Both names are resolved in the same held folder, so the rename replaces the destination inside
  // it.
  if (::renameat(dirFd_.get(), tempName_.c_str(), dirFd_.get(), baseName(path_).c_str()) != 0) {
    return failed("rename", errno);
  }
  // After the rename the temporary name no longer exists. Clearing the descriptor and name first
  // makes abandon() only close the folder, leaving the committed file in place.
  fd_.reset();
  tempName_.clear();
  abandon();
  return {};
}

Result<void> chmodRegularFile(const std::string& path, mode_t mode) {
  struct stat before{};
  // lstat refuses a link or non-regular entry up front. openOwnFile still checks the opened
  // descriptor.
  if (::lstat(path.c_str(), &before) != 0) return fail(sysError("chmod", path, errno));
  if (!S_ISREG(before.st_mode)) return fail(refused("chmod", path, "not a regular file"));
  // A read-only descriptor is enough for fchmod.
  auto fd = openOwnFile(path, O_RDONLY, 0, "chmod", "not changed");
  if (!fd) return fail(fd.error());
  if (::fchmod(fd->get(), mode) != 0) return fail(sysError("chmod", path, errno));
  return {};
}

bool isNonEmptyRegularFile(const std::string& path) {
  struct stat st{};
  // lstat makes a link to a non-empty regular file read as false.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

Result<void> checkTrustedDir(const std::string& path, std::span<const uid_t> owners) {
  // uid 0 is always trusted, besides the given owners.
  auto trustedOwner = [&](uid_t uid) { return uid == 0 || std::find(owners.begin(), owners.end(), uid) != owners.end(); };
  auto untrusted = [](const std::string& entry, const std::string& why) {
    return fail(Error::withRecord(SysError{EPERM}, quote(entry) + " " + why));
  };
  auto checkEntry = [&](const std::string& entry, const struct stat& st, bool link) -> Result<void> {
    if (!trustedOwner(st.st_uid)) {
      return untrusted(entry, sprintf("is owned by uid %d, not by root or the user who started the program", st.st_uid));
    }
    // A link's own mode bits are not checked, only its owner. A folder with mode 1777 has S_IWOTH
    // set and is refused.
    if (!link && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return untrusted(entry, "is writable by group or others (mode " + octal(st.st_mode) + ")");
    }
    return {};
  };

  std::string abs = path;
  // A relative path is made absolute from the working directory, so the walk always starts at "/".
  if (abs.empty() || abs.front() != '/') {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return fail(sysError("getcwd", "", errno));
    abs = joinPath(buf, abs);
  }
  // Components still to walk, the next one at the back.
  std::vector<std::string> pending;
  // Components are pushed reversed, so the first one is taken next. For "/a/b", pending is
  // ["b","a"]. If a is a link to "x/y", popping a and pushing the target gives ["b","y","x"].
  auto pushFront = [&](std::string_view p) {
    std::vector<std::string> parts;
    for (auto& part : split(p, "/")) {
      if (!part.empty()) parts.push_back(part);
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  pushFront(abs);
  std::string resolved = "/";
  struct stat st{};
  if (::lstat("/", &st) != 0) return fail(sysError("stat", "/", errno));
  if (auto r = checkEntry("/", st, false); !r) return r;
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      // dirName("/") is "/", so ".." at the root stays at the root.
      resolved = dirName(resolved);  // `resolved` holds no links, so this is its real parent
      continue;
    }
    std::string next = joinPath(resolved, part);
    if (::lstat(next.c_str(), &st) != 0) return fail(sysError("stat", next, errno));
    if (S_ISLNK(st.st_mode)) {
      if (auto r = checkEntry(next, st, true); !r) return r;
      // More than 40 links in one walk fails with ELOOP, which ends a link cycle.
      if (++links > 40) return fail(sysError("stat", abs, ELOOP));
      char target[PATH_MAX];
      // readlink writes no terminating NUL, so the length n bounds the target.
      ssize_t n = ::readlink(next.c_str(), target, sizeof target - 1);
      if (n < 0) return fail(sysError("readlink", next, errno));
      std::string_view t(target, static_cast<std::size_t>(n));
      // An absolute target restarts at the root. A relative one resolves against `resolved`, the
      // link's folder, since the link's own name was never appended.
      if (!t.empty() && t.front() == '/') resolved = "/";
      pushFront(t);
      continue;
    }
    // A component that is neither a link nor a folder cannot be walked through, so the walk fails
    // with ENOTDIR.
    if (!S_ISDIR(st.st_mode)) return fail(sysError("stat", next, ENOTDIR));
    if (auto r = checkEntry(next, st, false); !r) return r;
    resolved = std::move(next);
  }
  return {};
}

Result<void> mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return fail(sysError("mkdir", path, ENOENT));
  struct stat st{};
  // stat follows links, so a link to a folder counts as an existing folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  // Recursion stops at "." and "/", and where dirName makes no progress.
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  // EEXIST is accepted, since another process may create the folder between the stat and the
  // mkdir.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(sysError("mkdir", path, errno));
  return {};
}

Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", path, errno));
  return {};
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  // One leading slash of b is dropped, so ("a/", "/b") and ("a", "b") both give "a/b".
  out.append(b.front() == '/' ? b.substr(1) : b);
  return out;
}

std::string dirName(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto pos = p.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return p.substr(0, pos);
}

std::string baseName(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto pos = p.rfind('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // `<=` makes the text after the last slash a component too. The loop ends when i passes the end.
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the previous component. In a rooted path a leading ".." is dropped ("/../a"
      // becomes "/a"). A relative one keeps it ("../a/../.." becomes "../..").
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  // A path that cancels out entirely, such as "a/..", gives ".".
  return out.empty() ? "." : out;
}

namespace {

#ifdef __APPLE__
constexpr const char* kRootTempBase = "/var/run/kelvo-test";
#else
constexpr const char* kRootTempBase = "/run/kelvo-test";
#endif

// A non-root process uses $TMPDIR or /tmp. A root process uses $TMPDIR only when checkTrustedDir
// accepts it, otherwise the fixed base, which it creates and must find trusted or aborts.
std::string tempBase() {
  const char* env = std::getenv("TMPDIR");
  std::string tmpdir = env && *env ? env : "";
  if (::geteuid() != 0) return tmpdir.empty() ? "/tmp" : tmpdir;
  if (!tmpdir.empty() && checkTrustedDir(tmpdir)) return tmpdir;
  if (::mkdir(kRootTempBase, 0755) != 0 && errno != EEXIST) std::abort();
  if (auto trusted = checkTrustedDir(kRootTempBase); !trusted) {
    std::fprintf(stderr, "temporary folder base: %s\n", trusted.error().message().c_str());
    std::abort();  // someone else's folder in its place
  }
  return kRootTempBase;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX and creates the folder with mode 0700. A constructor cannot return
  // an error, so failure aborts.
  std::string tmpl = joinPath(tempBase(), "kelvo-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failures through ec instead of throwing, so a failed removal
  // is ignored in the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace base
