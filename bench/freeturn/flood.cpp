// freeturn-flood: a client that takes any command line and prints log lines as fast as the
// pipe takes them: FLOOD_BYTES in total (default 1 GiB) in lines of FLOOD_LINE bytes with
// their line feed (default 100), then "flood done", and exits 0.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

long long envNumber(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  long long n = std::strtoll(v, nullptr, 10);
  return n > 0 ? n : fallback;
}

}  // namespace

int main() {
  const long long total = envNumber("FLOOD_BYTES", 1LL << 30);
  const long long lineBytes = std::max(envNumber("FLOOD_LINE", 100), 32LL);
  static char buffer[1 << 20];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  std::string line(static_cast<std::size_t>(lineBytes), 'x');
  line.back() = '\n';
  long long written = 0;
  for (long long n = 0; written < total; ++n) {
    char head[32];
    int len = std::snprintf(head, sizeof head, "flood %012lld ", n);
    line.replace(0, static_cast<std::size_t>(len), head, static_cast<std::size_t>(len));
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) return 1;
    written += lineBytes;
  }
  std::fputs("flood done\n", stdout);
  std::fflush(stdout);
  return 0;
}
