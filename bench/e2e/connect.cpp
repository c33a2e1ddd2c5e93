// bench_e2e_connect: the whole path's speed in the lab (tools/lab). Prints
//   - start-up: from kelvo's launch to "ready" with the proxy running;
//   - per Connect (N times, Disconnect between): from the call to the first completed
//     handshake at the server's peer, to the first TCP connection through the tunnel, and
//     to the call's return; median and max, next to the limits of the waits Connect allows;
//   - TCP throughput (iperf3) through the whole path (tunnel and relay) next to the same
//     tunnel MTU without the relay (a client configured by hand straight to the peer).
// Root only; not a test. Usage: bench_e2e_connect [CONNECTS] [IPERF_SECONDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "lab/lab.h"
#include "macnet/model.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// printf's widths and precisions, which the Go-style base::sprintf does not take.
template <class... A>
std::string cformat(const char* format, A... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// The peer's last handshake at the server, as nanoseconds since the epoch (0: none), read
// from the engine's configuration socket.
std::int64_t lastHandshake(const std::string& ifname, const std::string& publicKeyBase64) {
  auto raw = base::base64Decode(publicKeyBase64);
  if (!raw) return 0;
  std::string want = "public_key=" + base::hexEncode(*raw);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = "/var/run/wireguard/" + ifname + ".sock";
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::write(fd, "get=1\n\n", 7) == 7) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
      if (base::contains(reply, "errno=")) break;
    }
  }
  ::close(fd);
  bool inPeer = false;
  std::int64_t sec = 0, nsec = 0;
  for (const auto& line : base::splitLines(reply)) {
    if (base::hasPrefix(line, "public_key=")) inPeer = line == want;
    else if (inPeer && base::hasPrefix(line, "last_handshake_time_sec=")) sec = std::stoll(line.substr(24));
    else if (inPeer && base::hasPrefix(line, "last_handshake_time_nsec=")) nsec = std::stoll(line.substr(25));
  }
  return sec * 1'000'000'000 + nsec;
}

// One TCP connection to the sink, from the calling thread's namespace, within `limit`.
bool tcpReaches(const std::string& addr, int port, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    ok = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

struct Figures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  std::string line(const char* what) const {
    if (values.empty()) return cformat("%-34s no sample", what);
    auto sorted = values;
    std::sort(sorted.begin(), sorted.end());
    double median = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                      : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
    return cformat("%-34s median %8.0f ms   max %8.0f ms   (%d samples)", what, median, sorted.back(),
                   static_cast<int>(sorted.size()));
  }
};

base::Result<base::Json> call(lab::Kelvo& k, const std::string& method, const base::Json& args = base::Json::array()) {
  auto r = k.call(method, args);
  if (!r) return r;
  if (!r->contains("result")) return base::failf("%s: %s", method, r->dump());
  return (*r)["result"];
}

// iperf3 from the Mac to the server's tunnel address: received bits per second.
std::optional<double> iperf(const lab::Lab& l, int seconds) {
  auto r = l.in(l.mac, {"iperf3", "-c", lab::kTunnelPeer, "-t", std::to_string(seconds), "-J"});
  auto j = base::parseJson(r.output);
  if (!r.ok() || !j) {
    std::fprintf(stderr, "iperf3: %s\n", base::trimSpace(r.output).substr(0, 400).c_str());
    return std::nullopt;
  }
  return (*j)["end"]["sum_received"].value("bits_per_second", 0.0);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_e2e_connect: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (a child's input, a closed pipe) is an error where it is
  // written, not the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  int connects = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (auto why = lab::unavailable(); !why.empty()) return fail(why);
  if (!base::exists(lab::Programs::kelvo())) return fail(lab::Programs::kelvo() + " is not built");
  if (!base::lookPath("iperf3")) return fail("iperf3 is not installed");

  lab::Lab l;
  if (auto up = l.up(); !up) return fail(up.error().message());
  if (auto op = l.startOperator(); !op) return fail(op.error().message());

  auto launched = Clock::now();
  lab::Kelvo k(l);
  if (!k.serving()) return fail("kelvo did not serve:\n" + k.output());
  bool ready = base::pollUntil(
      [&] {
        auto st = call(k, "GetBootstrapStatus");
        return st && st->value("ready", false) && st->value("proxy_running", false);
      },
      120s, 20ms);
  if (!ready) return fail("no ready start-up:\n" + k.output());
  double startup = ms(Clock::now() - launched);
  if (auto in = call(k, "Login", base::Json::array({lab::kDemoLogin, lab::kDemoPassword})); !in) {
    return fail(in.error().message());
  }

  const lab::LabKey& key = l.keys[0];
  Figures handshake, firstByte, returned, disconnect, toolRuns;
  // Every macOS tool the program runs goes through the stand-in, which logs it.
  auto toolRunsSoFar = [&] {
    auto s = macnet::loadState(l.macnetState);
    return s ? static_cast<double>(s->log.size()) : 0.0;
  };
  for (int i = 0; i < connects; ++i) {
    std::int64_t before = lastHandshake(l.serverIf, key.publicKey);
    std::atomic<bool> stop{false};
    std::optional<double> tHandshake, tByte;
    double runsBefore = toolRunsSoFar();
    auto start = Clock::now();
    std::thread probe([&] {
      if (!lab::enterNamespace(l.mac)) return;
      while (!stop && (!tHandshake || !tByte) && Clock::now() - start < 60s) {
        if (!tHandshake && lastHandshake(l.serverIf, key.publicKey) > before) tHandshake = ms(Clock::now() - start);
        if (!tByte && tcpReaches(lab::kTunnelPeer, lab::kSinkPort, 50ms)) tByte = ms(Clock::now() - start);
        base::clock().sleepFor(5ms);
      }
    });
    auto st = call(k, "Connect", base::Json::array({key.name}));
    double tReturn = ms(Clock::now() - start);
    base::pollUntil([&] { return tHandshake && tByte; }, 10s, 5ms);
    stop = true;
    probe.join();
    if (!st || !st->value("connected", false)) {
      return fail("connect " + std::to_string(i + 1) + ": " + (st ? st->dump() : st.error().message()));
    }
    returned.add(tReturn);
    toolRuns.add(toolRunsSoFar() - runsBefore);
    if (tHandshake) handshake.add(*tHandshake);
    if (tByte) firstByte.add(*tByte);
    auto d0 = Clock::now();
    if (auto d = call(k, "Disconnect"); !d) return fail(d.error().message());
    disconnect.add(ms(Clock::now() - d0));
  }

  // Throughput: the whole path, then the same MTU straight to the peer without the relay.
  auto server = l.startIn(l.server, {"iperf3", "-s", "--forceflush"});
  if (!server || !(*server)->waitFor("listening", 10s)) return fail("iperf3 -s did not start");
  if (auto st = call(k, "Connect", base::Json::array({key.name})); !st || !st->value("connected", false)) {
    return fail("connect for throughput failed");
  }
  auto whole = iperf(l, seconds);
  (void)call(k, "Disconnect");
  k.kill();

  auto client = l.startIn(l.mac, {lab::Programs::kelvoWg(), "-f", l.handIf}, std::vector<std::string>{"LOG_LEVEL=error"});
  std::string sock = "/var/run/wireguard/" + l.handIf + ".sock";
  if (!client || !base::pollUntil([&] { return base::exists(sock); }, 10s, 20ms)) return fail("hand client");
  std::string keyFile = l.dir + "/hand.key";
  (void)base::writeFileAtomic(keyFile, l.handKey.privateKey + "\n", 0600);
  l.in(l.mac, {"wg", "set", l.handIf, "private-key", keyFile, "peer", l.serverPublic, "endpoint",
               std::string(lab::kPeerAddr) + ":" + std::to_string(lab::kPeerPort), "allowed-ips", "10.99.0.0/24"});
  l.ip(l.mac, {"addr", "add", l.handKey.address + "/24", "dev", l.handIf});
  l.ip(l.mac, {"link", "set", l.handIf, "mtu", "1200", "up"});
  l.ping(lab::kTunnelPeer, 10);
  auto alone = iperf(l, seconds);

  std::printf("whole path in the lab (peer %s, %d connects)\n", lab::engineName(l.engine).c_str(), connects);
  std::printf("%-34s %8.0f ms\n", "start-up to ready (proxy running)", startup);
  std::printf("%s\n", handshake.line("connect call -> first handshake").c_str());
  std::printf("%s\n", firstByte.line("connect call -> first TCP through").c_str());
  std::printf("%s\n", returned.line("connect call -> call returned").c_str());
  std::printf("%s\n", disconnect.line("disconnect").c_str());
  auto sortedRuns = toolRuns.values;
  std::sort(sortedRuns.begin(), sortedRuns.end());
  if (!sortedRuns.empty()) {
    std::printf("%-34s median %8.0f\n", "macOS tool runs per connect", sortedRuns[sortedRuns.size() / 2]);
  }
  std::printf("%-34s listen+pins 20 s, DTLS 12 s, handshake 18 s (+15 s retry)\n", "waits Connect allows");
  auto rate = [](const std::optional<double>& bps) {
    return bps ? cformat("%.0f Mbit/s", *bps / 1e6) : std::string("failed");
  };
  std::printf("%-34s %s\n", "TCP through tunnel + relay", rate(whole).c_str());
  std::printf("%-34s %s\n", "TCP through the tunnel alone", rate(alone).c_str());
  return 0;
}
