/*
 * Reads a process's start time from the kernel's process table as seconds and microseconds joined
 * by a dot. A missing, unreadable or zombie process gives an empty tag.
 */
#include <sys/sysctl.h>

#include <string>

#include "netjournal/journal.h"

namespace netjournal {

std::string processStartTag(pid_t pid) {
  if (pid <= 0) return "";
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  struct kinfo_proc info {};
  size_t size = sizeof info;
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return "";
  if (info.kp_proc.p_stat == SZOMB) return "";
  const auto& t = info.kp_proc.p_starttime;
  return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_usec);
}

}  // namespace netjournal
