#include "wgengine/logger.h"

#include <unistd.h>

#include "base/fd.h"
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
  // One write per line so that lines from several threads do not interleave; a standard
  // output that has gone loses the line.
  (void)base::writeAll(STDOUT_FILENO, line);
}

}  // namespace wgengine
