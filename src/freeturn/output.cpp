// The child's output and the supervisor's log: the pump turns the output into entries,
// kept in memory (the last kMaxLogs) and appended to logs/free-turn-proxy.log.
#include "freeturn/manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "workdir/workdir.h"

namespace freeturn {

namespace {

constexpr char kLogDirName[] = "logs";
constexpr char kLogFileName[] = "free-turn-proxy.log";
// The pump's buffer starts at 64 KiB and doubles while one unfinished line fills it (64, 128, 256,
// 512 KiB, then 1 MiB); only a line still open at 1 MiB switches the pump to discarding.
constexpr std::size_t kPumpInitialBuffer = 64 * 1024;
constexpr std::size_t kPumpMaxLine = 1024 * 1024;

// Local wall-clock "HH:MM:SS" for the entry prefix; localtime_r fills a local tm, so concurrent
// callers share no static buffer.
std::string timeOfDay(base::SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

void Manager::pump(const std::shared_ptr<base::Process>& child, const base::WakeEvent& wake, std::stop_token stop,
                   std::stop_source pumpDone) {
  // No output to read. The stop on pumpDone is still requested, as at every other end of the pump,
  // so whoever watches that token learns the pump is over.
  int fd = child->outputFd();
  if (fd < 0) {
    pumpDone.request_stop();
    return;
  }
  // The poll below blocks without a timeout; this callback makes a stop request readable on the
  // wake fd, which ends the loop. `wake` is held by reference and must outlive the pump.
  std::stop_callback wakeOnStop(stop, [&wake] { wake.wake(); });

  std::vector<char> buf(kPumpInitialBuffer);
  // begin is the start of the unfinished line, end the end of the data read, and scanned how far
  // the data has been searched for '\n', so no byte is searched twice.
  std::size_t begin = 0, end = 0, scanned = 0;
  bool discarding = false;  // a line over the limit: the rest is read and dropped
  auto emit = [&](std::size_t from, std::size_t to) {
    // A CRLF line is logged like an LF line: one trailing '\r' is dropped.
    if (to > from && buf[to - 1] == '\r') --to;
    appendLog(std::string_view(buf.data() + from, to - from));
  };

  for (;;) {
    if (stop.stop_requested()) break;
    // With the buffer full, the unfinished line is first moved to the front. Only when it already
    // starts at 0 does the buffer grow, and only at the limit is the line given up.
    if (end == buf.size()) {
      if (begin > 0) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        scanned -= begin;
        begin = 0;
      } else if (buf.size() < kPumpMaxLine) {
        // For example, 512 KiB grows to 1 MiB, and the min keeps the size at exactly kPumpMaxLine,
        // so the next branch can see the limit.
        buf.resize(std::min(buf.size() * 2, kPumpMaxLine));
      } else if (!discarding) {
        appendLog(base::sprintf("client output read error: %v",
                                base::errorf("output line longer than %d bytes", kPumpMaxLine)));
        // Keep draining so the client never blocks on a full pipe; nothing more is logged.
        discarding = true;
        begin = end = scanned = 0;
      } else {
        begin = end = scanned = 0;
      }
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    // Without a wake fd only the output is polled, so the pump ends only at EOF or on an error.
    int rc = ::poll(fds, wake.fd() >= 0 ? 2 : 1, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      appendLog(base::sprintf("client output read error: %v", base::sysError("poll", "", errno)));
      break;
    }
    // The wake is checked before the read, so a stop wins even when output is waiting too.
    if (wake.fd() >= 0 && (fds[1].revents & POLLIN)) break;
    ssize_t n = ::read(fd, buf.data() + end, buf.size() - end);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (!discarding) appendLog(base::sprintf("client output read error: %v", base::sysError("read", "|0", errno)));
      break;
    }
    if (n == 0) {
      // EOF: a last line without a newline is still logged.
      if (!discarding && end > begin) emit(begin, end);
      break;
    }
    end += static_cast<std::size_t>(n);
    if (discarding) {
      begin = end = scanned = 0;
      continue;
    }
    for (;;) {
      void* nl = std::memchr(buf.data() + scanned, '\n', end - scanned);
      if (!nl) {
        scanned = end;
        break;
      }
      std::size_t at = static_cast<std::size_t>(static_cast<char*>(nl) - buf.data());
      emit(begin, at);
      begin = scanned = at + 1;
    }
    // When everything read has been consumed, the indexes go back to 0, so the next read starts at
    // the front and needs no memmove.
    if (begin == end) begin = end = scanned = 0;
    // Back to the starting size once a long line has gone, so one burst does not keep
    // a megabyte for the rest of the child's life.
    if (begin == end && buf.size() > kPumpInitialBuffer) {
      buf.resize(kPumpInitialBuffer);
      buf.shrink_to_fit();
    }
  }
  pumpDone.request_stop();
}

// The progress and pin notes see the full text before it is cut. They run without mu, because the
// pin record takes its own lock.
void Manager::appendLog(std::string_view text, bool checkBrokenPipe) {
  noteRoutesScriptProgress(text);
  noteDTLSProgress(text);
  pins.noteRouteLine(text);

  std::string cut = text.size() > kMaxLogEntryBytes ? std::string(text.substr(0, kMaxLogEntryBytes)) + "…"
                                                    : std::string(text);
  {
    std::lock_guard lock(mu);
    // The stamp is taken under mu, so the order of the entries in memory and in the file matches
    // their stamps.
    std::string entry = "[" + timeOfDay(base::clock().now()) + "] " + cut;
    ensureLogFileLocked();
    if (logFd_) {
      std::string line = entry + "\n";
      // One write per entry, appended whole; a failed write loses the line, not the log.
      (void)!::write(logFd_.get(), line.data(), line.size());
    }
    // The deque holds the last kMaxLogs entries: the 801st entry pushes out the oldest.
    logs.push_back(std::move(entry));
    while (logs.size() > kMaxLogs) logs.pop_front();
  }
  // The broken-pipe check runs after mu is released and gets the cut text.
  if (checkBrokenPipe && isRoutesBrokenPipe(cut)) failBrokenPipe(cut);
}

void Manager::ensureLogFileLocked() {
  if (logFd_) return;
  auto wd = workdir::Path();
  // When there is no working directory or no log file, entries stay in memory only. logFd_ stays
  // empty, so the open is tried again at the next entry.
  if (!wd) return;
  base::UniqueFd dir(::open(wd->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  // madeDir is true only when this call created the folder. mkdirat's mode is narrowed by the
  // umask, so such a folder has its mode set again; an existing folder keeps its own.
  bool madeDir = ::mkdirat(dir.get(), kLogDirName, base::kDirectory) == 0;
  // Neither the folder nor the file may be a link planted in the working directory.
  base::UniqueFd logs(::openat(dir.get(), kLogDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!logs) return;
  if (madeDir) ::fchmod(logs.get(), base::kDirectory);
  std::string path = base::joinPath(base::joinPath(*wd, kLogDirName), kLogFileName);
  auto file = base::openOwnFileForAppend(path, base::kPublicFile);
  if (!file) return;
  logFd_ = std::move(*file);
  logPath = path;
}

// The last n entries, oldest first, joined by newlines. For example, n=3 with 2 entries gives both
// of them; n<=0 gives "".
std::string Manager::recentLogTail(int n) {
  std::lock_guard lock(mu);
  if (n <= 0 || logs.empty()) return "";
  std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), logs.size());
  std::string out;
  for (auto it = logs.end() - static_cast<std::ptrdiff_t>(count); it != logs.end(); ++it) {
    if (!out.empty()) out += "\n";
    out += *it;
  }
  return out;
}

void Manager::LogLine(std::string_view text) {
  // Empty or whitespace-only lines are dropped.
  if (base::trimSpace(text).empty()) return;
  appendLog(text);
}

std::vector<std::string> Manager::Logs() {
  std::lock_guard lock(mu);
  return {logs.begin(), logs.end()};
}

// The file is opened if needed, so the path is known before any entry is written. The result is ""
// when the file cannot be opened.
std::string Manager::LogPath() {
  std::lock_guard lock(mu);
  ensureLogFileLocked();
  return logFd_ ? logPath : "";
}

void Manager::ClearLogs() {
  std::lock_guard lock(mu);
  // Both the memory and the file are emptied, and the offset is set back to 0.
  logs.clear();
  ensureLogFileLocked();
  if (logFd_) {
    (void)!::ftruncate(logFd_.get(), 0);
    ::lseek(logFd_.get(), 0, SEEK_SET);
  }
}
}  // namespace freeturn
