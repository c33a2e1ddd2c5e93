// freeturn-standin: plays the free-turn client on Linux.
//
// It takes the client's command line (Go flag syntax: -listen, -peer, -link, -obf-profile,
// -obf-key, -n, -transport, -mode, -debug), holds a UDP socket on the listen address and
// relays datagrams between that socket and the peer over plain UDP, and prints the lines
// the supervisor reads: TURN server and DNS server addresses, "Established DTLS
// connection". The call link and the obfuscation key are never printed.
//
// Switches, from the environment (the supervisor passes its environment and the user's
// extra lines to the child):
//   FREETURN_STANDIN_ARGS_FILE=path    write {"args": [...], "cwd": ..., "env": {...}} there
//   FREETURN_STANDIN_RECORD_ENV=A,B    variables copied into that file's "env"
//   FREETURN_STANDIN_EXIT=code         exit with that code (at once, or after EXIT_AFTER_MS)
//   FREETURN_STANDIN_EXIT_AFTER_MS=ms  run that long before exiting with EXIT's code
//   FREETURN_STANDIN_NO_DTLS=1         never print "Established DTLS connection"
//   FREETURN_STANDIN_DTLS_DELAY_MS=ms  wait before the DTLS line (default 50)
//   FREETURN_STANDIN_BROKEN_PIPE=1     print a routes broken-pipe line
//   FREETURN_STANDIN_IGNORE_TERM=1     survive SIGTERM (a line says so)
//   FREETURN_STANDIN_LONG_LINE=bytes   print a line of that many bytes (LONG_LINES=count)
//   FREETURN_STANDIN_TURN=a,b          TURN addresses to announce (default: the peer's IP)
//   FREETURN_STANDIN_TURN_FORMS=...    ip, relayed, uri, line, prefix (default ip)
//   FREETURN_STANDIN_DNS=a,b           DNS servers to announce (default none)
//   FREETURN_STANDIN_DNS_FORMS=...     servers, using, arrow, on (default servers)
//   FREETURN_STANDIN_LINES=text        extra lines to print, separated by "|"
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/parse_int.h"
#include "base/strings.h"

namespace {

constexpr int kSocketBuffer = 8 << 20;
constexpr std::size_t kMaxDatagram = 65535;
// WireGuard messages are at least 32 bytes; anything shorter (the supervisor's one-byte
// readiness probe) is not forwarded and does not become the reply address.
constexpr std::size_t kMinForwarded = 32;

struct Options {
  std::string listen = "127.0.0.1:9000";
  std::string peer;
  std::string link;
  std::string obfProfile;
  std::string obfKey;
  int threads = 1;
  std::string transport = "udp";
  std::string mode = "udp";
  bool debug = false;
};

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string env(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string(v) != "0";
}

long envInt(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return base::parseInt<long>(v).value_or(fallback);
}

// The exit status FREETURN_STANDIN_EXIT asks for; one that is no number still fails.
int requestedExit(const char* value) { return base::parseInt<int>(value).value_or(1); }

std::vector<std::string> envList(const char* name, const std::string& fallback) {
  std::vector<std::string> out;
  for (auto& part : base::split(env(name, fallback), ",")) {
    auto t = base::trimSpace(part);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "%s\nUsage of freeturn-standin:\n  -listen, -peer, -link, -obf-profile, -obf-key, -n, "
                       "-transport, -mode, -debug\n",
               message.c_str());
  std::exit(2);
}

// Go's flag package: "-name value", "-name=value", "--name" alike; parsing stops at the
// first non-flag argument or after "--"; a string flag takes the next argument whatever
// it looks like.
Options parseFlags(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "debug") {
      if (value && *value != "true" && *value != "false" && *value != "1" && *value != "0") {
        usageError("invalid boolean value \"" + *value + "\" for -debug: parse error");
      }
      o.debug = !value || *value == "true" || *value == "1";
      continue;
    }
    std::string* target = nullptr;
    if (name == "listen") target = &o.listen;
    else if (name == "peer") target = &o.peer;
    else if (name == "link") target = &o.link;
    else if (name == "obf-profile") target = &o.obfProfile;
    else if (name == "obf-key") target = &o.obfKey;
    else if (name == "transport") target = &o.transport;
    else if (name == "mode") target = &o.mode;
    else if (name != "n") usageError("flag provided but not defined: -" + name);
    if (!value) {
      if (i + 1 >= argc) usageError("flag needs an argument: -" + name);
      value = argv[++i];
    }
    if (target) {
      *target = *value;
    } else {
      auto n = base::parseInt<int>(*value);
      if (!n) usageError("invalid value \"" + *value + "\" for flag -n: parse error");
      o.threads = *n;
    }
  }
  return o;
}

void writeArgsFile(int argc, char** argv) {
  std::string path = env("FREETURN_STANDIN_ARGS_FILE");
  if (path.empty()) return;
  base::Json j;
  j["args"] = base::Json::array();
  for (int i = 1; i < argc; ++i) j["args"].push_back(argv[i]);
  char cwd[4096];
  j["cwd"] = getcwd(cwd, sizeof cwd) ? cwd : "";
  j["env"] = base::Json::object();
  for (const auto& name : envList("FREETURN_STANDIN_RECORD_ENV", "")) {
    if (const char* v = std::getenv(name.c_str())) j["env"][name] = v;
  }
  if (auto r = base::writeFileAtomic(path, base::marshalIndent(j), base::kPublicFile); !r) {
    std::fprintf(stderr, "freeturn-standin: args file: %s\n", r.error().message().c_str());
  }
}

std::optional<sockaddr_in> resolve(const std::string& hostPort, std::string& err) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) {
    err = "address " + hostPort + ": missing port in address";
    return std::nullopt;
  }
  std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? "0.0.0.0" : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || !res) {
    err = "lookup " + host + ": " + gai_strerror(rc);
    return std::nullopt;
  }
  sockaddr_in out{};
  std::memcpy(&out, res->ai_addr, sizeof out);
  freeaddrinfo(res);
  return out;
}

std::string ipOf(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

void growBuffers(int fd) {
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer);
  // As root the limits of net.core.[rw]mem_max do not apply.
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer);
}

void announceTurn(const std::vector<std::string>& addrs, const std::vector<std::string>& forms) {
  int port = 49152;
  for (const auto& a : addrs) {
    for (const auto& f : forms) {
      if (f == "ip") say("TURN server IP: " + a);
      else if (f == "relayed") say("allocation ok relayed-address=" + a + ":" + std::to_string(port++));
      else if (f == "uri") say("connecting to TURN:" + a + ":3478?transport=udp");
      else if (f == "line") say(a);
      else if (f == "prefix") say(a + "/32");
    }
  }
}

void announceDns(const std::vector<std::string>& addrs, const std::vector<std::string>& forms) {
  for (const auto& a : addrs) {
    for (const auto& f : forms) {
      if (f == "servers") say("resolver dns-servers=" + a);
      else if (f == "using") say("Using DNS " + a + " for call link lookups");
      else if (f == "arrow") say("dns query 10.0.0.2:53000->" + a + ":53");
      else if (f == "on") say("lookup api.vk.example on " + a + ":53: answered");
    }
  }
}

void onTerm(int) {
  static const char msg[] = "freeturn-standin: SIGTERM received, ignoring it\n";
  ssize_t ignored = write(STDOUT_FILENO, msg, sizeof msg - 1);
  (void)ignored;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o = parseFlags(argc, argv);
  writeArgsFile(argc, argv);

  if (envSet("FREETURN_STANDIN_IGNORE_TERM")) {
    struct sigaction sa{};
    sa.sa_handler = onTerm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);

  const char* exitEnv = std::getenv("FREETURN_STANDIN_EXIT");
  long exitAfter = envInt("FREETURN_STANDIN_EXIT_AFTER_MS", 0);
  if (exitEnv && *exitEnv && exitAfter <= 0) {
    say("free-turn standin: startup failed (requested), exiting");
    return requestedExit(exitEnv);
  }

  if (o.peer.empty()) {
    say("fatal: -peer is required");
    return 1;
  }
  std::string err;
  auto listenAddr = resolve(o.listen, err);
  if (!listenAddr) {
    say("fatal: listen " + o.listen + ": " + err);
    return 1;
  }
  auto peerAddr = resolve(o.peer, err);
  if (!peerAddr) {
    say("fatal: peer " + o.peer + ": " + err);
    return 1;
  }

  int local = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int upstream = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (local < 0 || upstream < 0) {
    say(std::string("fatal: socket: ") + std::strerror(errno));
    return 1;
  }
  growBuffers(local);
  growBuffers(upstream);
  if (bind(local, reinterpret_cast<sockaddr*>(&*listenAddr), sizeof *listenAddr) != 0) {
    say("fatal: listen udp " + o.listen + ": bind: " + std::strerror(errno));
    return 1;
  }
  if (connect(upstream, reinterpret_cast<sockaddr*>(&*peerAddr), sizeof *peerAddr) != 0) {
    say("fatal: dial udp " + o.peer + ": " + std::strerror(errno));
    return 1;
  }

  say("free-turn standin: listening on " + o.listen + " (udp), peer " + o.peer + ", threads=" +
      std::to_string(o.threads) + " transport=" + o.transport + " mode=" + o.mode + " obf-profile=" + o.obfProfile +
      (o.link.empty() ? " (no call link)" : " (call link set)"));
  for (const auto& line : base::split(env("FREETURN_STANDIN_LINES"), "|")) {
    if (!line.empty()) say(line);
  }
  if (envSet("FREETURN_STANDIN_BROKEN_PIPE")) say("routes stdin write failed: write |1: broken pipe");
  if (long bytes = envInt("FREETURN_STANDIN_LONG_LINE", 0); bytes > 0) {
    std::string prefix = "debug dump: ";
    std::string line = prefix + std::string(bytes > static_cast<long>(prefix.size()) ? bytes - prefix.size() : 0, 'x');
    line.resize(static_cast<std::size_t>(bytes));
    for (long i = envInt("FREETURN_STANDIN_LONG_LINES", 1); i > 0; --i) say(line);
  }
  announceTurn(envList("FREETURN_STANDIN_TURN", ipOf(*peerAddr)), envList("FREETURN_STANDIN_TURN_FORMS", "ip"));
  announceDns(envList("FREETURN_STANDIN_DNS", ""), envList("FREETURN_STANDIN_DNS_FORMS", "servers"));

  using Clock = std::chrono::steady_clock;
  auto started = Clock::now();
  bool dtlsDone = envSet("FREETURN_STANDIN_NO_DTLS");
  auto dtlsAt = started + std::chrono::milliseconds(envInt("FREETURN_STANDIN_DTLS_DELAY_MS", 50));
  std::optional<Clock::time_point> exitAt;
  if (exitEnv && *exitEnv) exitAt = started + std::chrono::milliseconds(exitAfter);

  std::vector<char> buf(kMaxDatagram);
  sockaddr_in client{};
  bool haveClient = false;
  unsigned long long up = 0, down = 0;
  pollfd fds[2] = {{local, POLLIN, 0}, {upstream, POLLIN, 0}};
  for (;;) {
    auto now = Clock::now();
    if (!dtlsDone && now >= dtlsAt) {
      say("Established DTLS connection (thread 1 of " + std::to_string(o.threads) + ")");
      dtlsDone = true;
    }
    if (exitAt && now >= *exitAt) {
      say("free-turn standin: exiting after " + std::to_string(exitAfter) + "ms (requested)");
      return requestedExit(exitEnv);
    }
    int rc = poll(fds, 2, 20);
    if (rc < 0 && errno != EINTR) {
      say(std::string("fatal: poll: ") + std::strerror(errno));
      return 1;
    }
    if (rc <= 0) continue;
    if (fds[0].revents & (POLLIN | POLLERR)) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = recvfrom(local, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n >= static_cast<ssize_t>(kMinForwarded)) {
        client = from;
        haveClient = true;
        if (send(upstream, buf.data(), static_cast<std::size_t>(n), 0) >= 0) ++up;
        if (o.debug && up == 1) say("debug: first datagram relayed to peer " + o.peer);
      }
    }
    if (fds[1].revents & (POLLIN | POLLERR)) {  // POLLERR: a refused datagram; recv clears it
      ssize_t n = recv(upstream, buf.data(), buf.size(), 0);
      if (n > 0 && haveClient &&
          sendto(local, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
                 sizeof client) >= 0) {
        ++down;
        if (o.debug && down == 1) say("debug: first datagram relayed back from peer");
      }
    }
  }
}
