#include "wgengine/logger.h"

#include <unistd.h>

#include "base/log.h"

namespace wgengine {

Logger::Logger(LogLevel level, std::string prefix) : Logger(level, std::move(prefix), nullptr) {}

Logger::Logger(LogLevel level, std::string prefix, Sink sink)
    : level_(level), prefix_(std::move(prefix)), sink_(std::move(sink)) {}

void Logger::write(std::string_view tag, const std::string& message) const {
  std::string line;
  line.reserve(tag.size() + prefix_.size() + 20 + message.size() + 1);
  line += tag;
  line += prefix_;
  line += base::logTimestamp();
  line += message;
  line += '\n';
  if (sink_) {
    sink_(line);
    return;
  }
  // One write per line so that lines from several threads do not interleave.
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace wgengine
