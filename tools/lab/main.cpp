// kelvo-lab: the lab for people (scripts/lab.sh and scripts/run.sh call it).
//
//   kelvo-lab up [--peer kelvo-wg|wireguard-go]   build the lab, leave it running, print it
//   kelvo-lab down                                remove labs made by `up` and stale ones
//   kelvo-lab run [--peer E] [--headless] [--port N]
//                                                 lab + kelvo in it + forward, until Ctrl-C
//   kelvo-lab sweep                               remove what labs of ended processes left
//   kelvo-lab sink PORT                           the TCP sink (run inside the server)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/parse_int.h"
#include "base/strings.h"
#include "lab/forward.h"
#include "lab/keyring.h"
#include "lab/lab.h"

namespace {

using namespace std::chrono_literals;

constexpr char kUsage[] =
    "usage: kelvo-lab up [--peer kelvo-wg|wireguard-go]\n"
    "       kelvo-lab down\n"
    "       kelvo-lab run [--peer kelvo-wg|wireguard-go] [--headless] [--port N]\n"
    "       kelvo-lab sweep\n"
    "       kelvo-lab sink PORT\n";

constexpr char kScriptOwner[] = "lab.sh";

struct Args {
  lab::PeerEngine engine = lab::PeerEngine::Kelvo;
  bool headless = false;
  int port = 0;
};

bool parseArgs(const std::vector<std::string>& a, Args& out) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "--peer" && i + 1 < a.size()) {
      std::string e = a[++i];
      if (e == "kelvo-wg") out.engine = lab::PeerEngine::Kelvo;
      else if (e == "wireguard-go") out.engine = lab::PeerEngine::WireguardGo;
      else return false;
    } else if (a[i] == "--headless") {
      out.headless = true;
    } else if (a[i] == "--port" && i + 1 < a.size()) {
      auto p = base::parseInt<int>(a[++i]);
      if (!p || *p < 1 || *p > 65535) return false;
      out.port = *p;
    } else {
      return false;
    }
  }
  return true;
}

void say(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  if (!text.empty() && text.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Blocks the stop signals in this thread and every thread made after it; they are taken
// with sigtimedwait.
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Waits for a stop signal; with `keepGoing` checked every 200 ms, returns 0 once it is false.
int waitForStop(const sigset_t& set, const std::function<bool()>& keepGoing = {}) {
  for (;;) {
    timespec tick{.tv_sec = 0, .tv_nsec = 200'000'000};
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig > 0) return sig;
    if (keepGoing && !keepGoing()) return 0;
  }
}

std::string envFileText(const lab::Lab& l) {
  std::string text;
  for (const auto& [k, v] : l.kelvoEnv()) text += k + "=" + v + "\n";
  return text;
}

std::string signInText() {
  return base::sprintf("lab: demo sign-in: login %q, password %q\n", lab::kDemoLogin, lab::kDemoPassword);
}

// `up`: a holder process of its own session keeps the lab (and the programs in it) until
// `down` ends it; this process prints what was made and returns.
int up(const Args& args) {
  if (auto why = lab::unavailable(); !why.empty()) {
    std::fprintf(stderr, "kelvo-lab: %s\n", why.c_str());
    return 1;
  }
  auto report = base::makePipe();
  if (!report) return 1;
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    report->read.reset();
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) ::dup2(null, fd);
    sigset_t set = blockStopSignals();
    auto tell = [&](const std::string& text) { (void)base::writeAll(report->write.get(), text); };
    lab::Lab l({.engine = args.engine, .owner = kScriptOwner});
    if (auto r = l.up(); !r) {
      tell("error: " + r.error().message() + "\n");
      return 1;
    }
    auto op = l.startOperator();
    if (!op) {
      tell("error: operator stand-in: " + op.error().message() + "\n");
      return 1;
    }
    std::string envFile = l.dir + "/kelvo.env";
    (void)base::writeFileAtomic(envFile, envFileText(l), 0600);
    tell(l.describe() + signInText() + "lab: kelvo's environment is in " + envFile + "; run it in the Mac with\n" +
         "  nsenter --net=/run/netns/" + l.mac + " env -i $(cat " + envFile + ") " + lab::Programs::kelvo() +
         " --headless --listen 127.0.0.1:8765\n" + "lab: holder pid " + std::to_string(::getpid()) +
         "; `bash scripts/lab.sh down` removes it all\nok\n");
    report->write.reset();
    waitForStop(set);
    l.down();
    return 0;
  }
  report->write.reset();
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(report->read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  report->read.reset();
  bool ok = base::hasSuffix(text, "ok\n");
  if (ok) text.resize(text.size() - 3);
  std::fputs(text.c_str(), ok ? stdout : stderr);
  if (!ok) {
    ::waitpid(child, nullptr, 0);
    if (text.empty()) std::fputs("kelvo-lab: the lab did not come up\n", stderr);
  }
  return ok ? 0 : 1;
}

// The holder of a lab made by `up`, when it is still that program.
bool isHolder(pid_t pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return !ec && exe.filename() == "kelvo-lab";
}

int down() {
  std::error_code ec;
  std::vector<pid_t> holders;
  for (const auto& e : std::filesystem::directory_iterator(lab::kLabRoot, ec)) {
    auto text = base::readFile((e.path() / "lab.json").string());
    auto j = text ? base::parseJson(*text) : base::Result<base::Json>(base::fail(text.error()));
    if (!j || !j->is_object() || j->value("owner", "") != kScriptOwner) continue;
    pid_t pid = j->value("pid", 0);
    if (pid > 1 && isHolder(pid) && ::kill(pid, SIGTERM) == 0) holders.push_back(pid);
  }
  for (pid_t pid : holders) {
    if (!base::pollUntil([&] { return !isHolder(pid); }, 30s, 50ms)) {
      std::fprintf(stderr, "kelvo-lab: holder %d did not end\n", pid);
    } else {
      say("lab: removed the lab of holder " + std::to_string(pid));
    }
  }
  for (const auto& name : lab::sweepStale()) say("lab: removed stale " + name);
  if (holders.empty()) say("lab: no lab made by `up` was running");
  return 0;
}

// `run`: everything in the foreground. The window when a display is there, otherwise
// headless with the bridge forwarded to the host's loopback.
int run(const Args& args) {
  if (auto why = lab::unavailable(); !why.empty()) {
    std::fprintf(stderr, "kelvo-lab: %s\n", why.c_str());
    return 1;
  }
  if (!base::exists(lab::Programs::kelvo())) {
    std::fprintf(stderr, "kelvo-lab: %s is not built\n", lab::Programs::kelvo().c_str());
    return 1;
  }
  sigset_t set = blockStopSignals();
  std::string display = base::getenv("DISPLAY");
  bool window = !args.headless && !display.empty();
  std::unique_ptr<lab::Forwarder> forward;
  if (!window) {
    auto f = lab::Forwarder::listen(args.port);
    if (!f) {
      std::fprintf(stderr, "kelvo-lab: host loopback: %s\n", f.error().message().c_str());
      return 1;
    }
    forward = std::move(*f);
  }
  lab::Lab l({.engine = args.engine});
  say("lab: building the lab (network namespaces; the host's own network is not touched)");
  if (auto r = l.up(); !r) {
    std::fprintf(stderr, "kelvo-lab: %s\n", r.error().message().c_str());
    return 1;
  }
  auto op = l.startOperator();
  if (!op) {
    std::fprintf(stderr, "kelvo-lab: operator stand-in: %s\n", op.error().message().c_str());
    return 1;
  }
  say(l.describe());

  // A credential store of the lab's own, as a user's desktop session has one, so that
  // the session survives a reload of the page or a new tab as it would on a Mac.
  base::TempDir keyringDir;
  lab::Keyring keyring(keyringDir.path());
  if (!keyring.ok()) say("lab: no private keyring (" + keyring.error() + "); the session will not be kept");

  lab::Kelvo::Options ko{.echo = [](const std::string& line) { std::fprintf(stderr, "kelvo | %s\n", line.c_str()); }};
  if (keyring.ok()) ko.extraEnv["DBUS_SESSION_BUS_ADDRESS"] = keyring.busAddress();
  if (window) {
    // The X server's file-system socket is reachable from the namespace.
    ko.args = std::vector<std::string>{};
    ko.extraEnv["DISPLAY"] = display;
    if (auto xa = base::getenv("XAUTHORITY"); !xa.empty()) ko.extraEnv["XAUTHORITY"] = xa;
  } else {
    ko.args = {"--headless", "--listen", "127.0.0.1:" + std::to_string(forward->port())};
  }
  lab::Kelvo kelvo(l, ko);
  if (window) {
    if (!kelvo.waitOutput("app:", 30s) && !kelvo.running()) {
      std::fprintf(stderr, "kelvo-lab: kelvo ended at start:\n%s\n", kelvo.output().c_str());
      return 1;
    }
    say("lab: kelvo runs in the Mac with its window on " + display);
  } else {
    if (!kelvo.serving()) {
      std::fprintf(stderr, "kelvo-lab: kelvo did not serve:\n%s\n", kelvo.output().c_str());
      return 1;
    }
    if (auto f = forward->start(l.mac); !f) {
      std::fprintf(stderr, "kelvo-lab: forward: %s\n", f.error().message().c_str());
      return 1;
    }
    say("lab: open " + kelvo.baseURL() + "/#token=" + l.bridgeToken + " in a browser on this machine");
  }
  say(signInText() + "lab: Ctrl-C stops the program and removes the lab");

  int sig = waitForStop(set, [&] { return kelvo.running(); });
  if (sig != 0 && kelvo.running()) {
    // The program's own teardown first (tunnel down, proxy stopped, pins removed).
    kelvo.signal(SIGTERM);
    kelvo.waitOutput("teardownNetworking (signal) done", 30s);
  }
  kelvo.kill();
  keyring.stopService();
  if (forward) forward->stop();
  l.down();
  say("lab: removed");
  return 0;
}

// This process's network namespace is one a lab made.
bool insideALab() {
  struct stat self{};
  if (::stat("/proc/self/ns/net", &self) != 0) return false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    struct stat ns{};
    if (base::hasPrefix(e.path().filename().string(), "kelvo-lab-") && ::stat(e.path().c_str(), &ns) == 0 &&
        ns.st_ino == self.st_ino && ns.st_dev == self.st_dev) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (a child's input, a closed pipe) is an error where it is
  // written, not the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string cmd = a[0];
  a.erase(a.begin());
  if (cmd == "sink") {
    if (a.size() != 1) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    // It listens on every address of its namespace: only ever inside a lab's namespace.
    if (!insideALab()) {
      std::fputs("kelvo-lab sink: runs only inside a lab namespace\n", stderr);
      return 1;
    }
    auto port = base::parseInt<int>(a[0]);
    if (!port || *port < 0 || *port > 65535) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    return lab::runSink(*port);
  }
  Args args;
  if (!parseArgs(a, args)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (::geteuid() != 0) {
    std::fputs("kelvo-lab: the lab needs root: it makes network namespaces (run it with sudo)\n", stderr);
    return 1;
  }
  if (cmd == "up") return up(args);
  if (cmd == "down") return down();
  if (cmd == "run") return run(args);
  if (cmd == "sweep") {
    for (const auto& name : lab::sweepStale()) say("lab: removed stale " + name);
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
