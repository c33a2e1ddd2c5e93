// File helpers. Writes that a reader must see whole go through a temporary file and a
// rename; every file gets the mode its owner asks for.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"
#include "base/fd.h"

namespace base {

inline constexpr mode_t kPrivateFile = 0600;  // session, key list, WireGuard configs
inline constexpr mode_t kPublicFile = 0644;
inline constexpr mode_t kExecutable = 0755;
inline constexpr mode_t kDirectory = 0755;

Result<std::string> readFile(const std::string& path);
// Reads the file in chunks, handing each to `chunk` (large files without holding them whole).
Result<void> readFileChunks(const std::string& path, const std::function<void(std::string_view)>& chunk);
// Files the program keeps for itself in the working directory, which decide what a root
// process runs or changes, are used as a root process must: neither the file nor its
// folder may be a symbolic link, and the file must be a regular one with no second name
// (a hard link to some other file), so that nothing the program reads, parses, shows,
// appends to or changes the mode of is a file someone pointed it at. Run as root, the file
// must also be owned by root, that is written by the program itself: the folder belongs
// to the invoking user, and any process of that user could plant a file there. A refused
// file is left as it is; the error names it.
Result<std::string> readOwnFile(const std::string& path);
Result<void> readOwnFileChunks(const std::string& path, const std::function<void(std::string_view)>& chunk);
// Opens such a file for appending, creating it with `mode` when it does not exist yet
// (an existing file keeps its own mode). The descriptor blocks like an ordinary file.
Result<UniqueFd> openOwnFileForAppend(const std::string& path, mode_t mode);
// Writes a sibling temporary file with `mode`, flushes it and renames it over `path`;
// a failure at any step leaves `path` as it was and removes the temporary file. Goes
// through FileWriter, so no link leads the write elsewhere.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Writes a file into a folder without being led elsewhere by symbolic links, as a root
// process must: the folder is opened once (refused when it is itself a link), the
// temporary file is created exclusively inside it (never through a link), its mode is set
// on the open file, and the finished file replaces the destination by a rename inside that
// same folder. Until commit() readers see only the old destination; an uncommitted
// temporary file is removed when the writer goes.
class FileWriter {
 public:
  enum class Temp {
    Unique,  // ".<name>.tmp-XXXXXX": writers of one file never meet
    Fixed,   // "<name>.tmp" (downloads); a leftover from a crash is removed first
  };
  static Result<FileWriter> create(const std::string& path, Temp temp = Temp::Unique);
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&& other) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();

  Result<void> write(std::string_view chunk);
  // Sets the mode, flushes to disk and renames the temporary file over the destination.
  Result<void> commit(mode_t mode);
  const std::string& path() const { return path_; }
  std::string tempPath() const;

 private:
  FileWriter() = default;
  void abandon();

  std::string path_;
  std::string tempName_;
  UniqueFd dirFd_;
  UniqueFd fd_;
};

// Sets the mode of a file the program keeps for itself (the rules of readOwnFile) through
// an open descriptor: a symbolic link, a second name or anything but a regular file is
// refused, never followed.
Result<void> chmodRegularFile(const std::string& path, mode_t mode);
// The path names a regular file itself (not through a link) of at least one byte.
bool isNonEmptyRegularFile(const std::string& path);

// Whether a root process may trust the folder: the folder and every folder above it,
// with each symbolic link on the way (and the folders its target passes through), owned
// by root or by one of `owners` and writable by nobody else. A sticky folder writable by
// all, such as /tmp, is not trusted either. The error names the first offending entry.
Result<void> checkTrustedDir(const std::string& path, std::span<const uid_t> owners = {});
// Creates the folder and its parents; an existing folder is success.
Result<void> mkdirAll(const std::string& path, mode_t mode = kDirectory);
Result<void> removeFile(const std::string& path);  // a missing file is success
bool exists(const std::string& path);
std::string joinPath(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
// Go's filepath.Clean: the shortest lexically equal path ("a/./b/../c" -> "a/c", "" -> ".").
std::string cleanPath(std::string_view path);

// A private temporary folder removed with the object (tests and downloads), under $TMPDIR
// or /tmp. A root process takes it under a root-only base instead ("/run/kelvo-test" on
// Linux, "/var/run/kelvo-test" on macOS; $TMPDIR when that is trusted), so that what the
// program refuses to trust as root, a folder below world-writable /tmp, is not where the
// tests keep their working directories.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return joinPath(path_, name); }

 private:
  std::string path_;
};

}  // namespace base
