// Throughput and memory of the supervisor's output pump: starts freeturn-flood as the
// free-turn client through the real freeturn::Manager (digest check, launch, pump, log
// file, exit waiter) and prints MB/s, lines/s and the peak RSS, sampled while it runs, so
// the 800-entry cap shows as memory that stays flat however much the client prints.
//
//   bench_freeturn_pump [bytes [line-bytes]]      (default 1 GiB in 100-byte lines)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/digest.h"
#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"
#include "config/settings.h"
#include "freeturn/manager.h"
#include "prefs/prefs.h"

namespace {

using namespace std::chrono_literals;

// Resident set size in KiB, from /proc/self/status ("VmRSS" or "VmHWM").
long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (base::hasPrefix(line, field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (a child's input, a closed pipe) is an error where it is
  // written, not the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  long long bytes = argc > 1 ? std::atoll(argv[1]) : (1LL << 30);
  long long lineBytes = argc > 2 ? std::atoll(argv[2]) : 100;
  if (bytes <= 0 || lineBytes < 32) {
    std::fprintf(stderr, "usage: %s [bytes [line-bytes >= 32]]\n", argv[0]);
    return 2;
  }

  base::TempDir dir;
  base::ScopedEnv env;
  env.set("KELVOTURN_WORKDIR", dir.path());
  auto flood = base::readFile(FREETURN_FLOOD);
  if (!flood) {
    std::fprintf(stderr, "bench: %s\n", flood.error().message().c_str());
    return 1;
  }
  std::string client = dir.file("client-darwin-amd64");
  if (!base::writeFileAtomic(client, *flood, base::kExecutable)) return 1;
  config::FreeTurnClientSHA256 = base::sha256Hex(*flood);
  prefs::Prefs p = prefs::Defaults();
  p.FTExtraEnv = "FLOOD_BYTES=" + std::to_string(bytes) + "\nFLOOD_LINE=" + std::to_string(lineBytes);
  if (!prefs::Save(p)) return 1;

  config::KelvoTurnConfig cfg;
  cfg.Host = "relay.invalid:56000";  // a host name is never pinned: no route commands
  cfg.LocalListenAddress = "127.0.0.1:9";
  cfg.VKCallLinks = {"https://vk.example/call/join/bench"};

  long before = statusKiB("VmRSS");
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::jthread sampler([&] {
    while (!done) {
      long now = statusKiB("VmRSS");
      if (now > peak) peak = now;
      base::clock().sleepFor(20ms);
    }
  });

  long long lines = 0;
  double seconds = 0;
  std::size_t entries = 0;
  {
    freeturn::Manager mgr;
    auto t0 = std::chrono::steady_clock::now();
    if (auto r = mgr.Start(cfg); !r) {
      std::fprintf(stderr, "bench: start: %s\n", r.error().message().c_str());
      return 1;
    }
    // The client exits after its last line; the exit waiter clears `running` once the
    // pump has read everything (Logs() itself is too costly to poll here).
    if (!base::pollUntil([&] { return !mgr.Running(); }, 1h, 10ms)) {
      std::fprintf(stderr, "bench: the flood did not finish\n");
      return 1;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto logs = mgr.Logs();
    entries = logs.size();
    if (std::ranges::none_of(logs, [](const std::string& e) { return base::contains(e, "] flood done"); })) {
      std::fprintf(stderr, "bench: the flood's last line is missing from the log\n");
      return 1;
    }
    lines = (bytes + lineBytes - 1) / lineBytes;
  }
  done = true;
  sampler.join();
  long long fileBytes = 0;
  if (auto text = base::readFileChunks(dir.file("logs/free-turn-proxy.log"),
                                       [&](std::string_view chunk) { fileBytes += static_cast<long long>(chunk.size()); });
      !text) {
    fileBytes = -1;
  }

  double mb = static_cast<double>(bytes) / 1e6;
  std::printf("freeturn pump: %lld bytes in %lld lines of %lld bytes, %.2f s\n", bytes, lines, lineBytes, seconds);
  std::printf("  throughput: %.1f MB/s, %.0f lines/s (log entry, recognisers and log file write per line)\n",
              mb / seconds, static_cast<double>(lines) / seconds);
  std::printf("  in-memory log: %zu entries (cap %zu); log file: %.1f MB\n", entries, freeturn::kMaxLogs,
              static_cast<double>(fileBytes) / 1e6);
  std::printf("  RSS: %.1f MiB before, peak %.1f MiB while pumping (VmHWM %.1f MiB)\n", mib(before), mib(peak),
              mib(statusKiB("VmHWM")));
  return 0;
}
