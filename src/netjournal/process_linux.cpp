#include <string>

#include "base/files.h"
#include "base/strings.h"
#include "netjournal/journal.h"

namespace netjournal {

std::string processStartTag(pid_t pid) {
  if (pid <= 0) return "";
  auto stat = base::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return "";
  // The command name in parentheses may hold blanks: count fields after its closing one.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return "";
  auto f = base::fields(std::string_view(*stat).substr(close + 1));
  // Field 3 (state) is f[0]; field 22 (start time in clock ticks since boot) is f[19].
  if (f.size() < 20) return "";
  if (f[0] == "Z" || f[0] == "X") return "";  // ended, only not yet reaped
  return f[19];
}

}  // namespace netjournal
