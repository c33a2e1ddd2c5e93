/*
 * Classifies errors by the errno of the first SysError record along the cause chain, and builds
 * the "op path: text" errors that file operations return.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

namespace {
// The second code defaults to -1, which no errno equals, so a single-code caller matches only `a`.
bool hasCode(const Error& e, int a, int b = -1) {
  const SysError* s = e.find<SysError>();
  return s != nullptr && (s->code == a || s->code == b);
}
}  // namespace

bool isNotExist(const Error& e) { return hasCode(e, ENOENT); }
bool isPermission(const Error& e) { return hasCode(e, EACCES, EPERM); }

std::string errnoText(int code) {
  std::string text = std::strerror(code);
  // Lower-cases the first letter unless the second is also a capital, so "No such file or
  // directory" becomes "no such file or directory" while a text opening with two capitals stays as
  // it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error sysError(const std::string& op, const std::string& path, int code) {
  std::string msg = op;
  // An empty path is left out, giving "pipe: <text>" rather than "pipe : <text>".
  if (!path.empty()) msg += " " + path;
  msg += ": " + errnoText(code);
  return Error::withRecord(SysError{code}, msg);
}

}  // namespace base
