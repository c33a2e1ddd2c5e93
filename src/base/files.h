// File helpers. Writes that a reader must see whole go through a temporary file and a
// rename; every file gets the mode its owner asks for.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace base {

inline constexpr mode_t kPrivateFile = 0600;  // session, key list, WireGuard configs
inline constexpr mode_t kPublicFile = 0644;
inline constexpr mode_t kExecutable = 0755;
inline constexpr mode_t kDirectory = 0755;

Result<std::string> readFile(const std::string& path);
// Reads the file in chunks, handing each to `chunk` (large files without holding them whole).
Result<void> readFileChunks(const std::string& path, const std::function<void(std::string_view)>& chunk);
// Writes a sibling temporary file with `mode`, flushes it and renames it over `path`;
// a failure at any step leaves `path` as it was and removes the temporary file.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Creates the folder and its parents; an existing folder is success.
Result<void> mkdirAll(const std::string& path, mode_t mode = kDirectory);
Result<void> removeFile(const std::string& path);  // a missing file is success
bool exists(const std::string& path);
std::string joinPath(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
// Go's filepath.Clean: the shortest lexically equal path ("a/./b/../c" -> "a/c", "" -> ".").
std::string cleanPath(std::string_view path);

// A private temporary folder removed with the object (tests and downloads).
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
