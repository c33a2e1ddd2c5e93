/*
 * Prefixes each message with the local time and sends it, under one process-wide mutex, to the
 * installed sink or to standard error; ScopedLogSink swaps in a sink and puts the previous one
 * back on destruction, so sinks nest like a stack.
 */
#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/clock.h"

namespace base {

namespace {
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}
ScopedLogSink::Sink& currentSink() {
  static ScopedLogSink::Sink sink;
  return sink;
}
}  // namespace

std::string logTimestamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(clock().now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void logLine(std::string_view message) {
  std::string line = logTimestamp();
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  // Only the output step is locked, so a sink cannot be swapped while a line is being written to
  // it.
  std::lock_guard lock(logMutex());
  if (currentSink()) {
    currentSink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
}

ScopedLogSink::ScopedLogSink(Sink sink) {
  std::lock_guard lock(logMutex());
  // Scopes must end in reverse order of creation, or a stale sink is restored.
  previous_ = std::move(currentSink());
  currentSink() = std::move(sink);
}

ScopedLogSink::~ScopedLogSink() {
  std::lock_guard lock(logMutex());
  currentSink() = std::move(previous_);
}

}  // namespace base
