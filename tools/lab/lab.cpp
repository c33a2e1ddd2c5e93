/*
 * Builds and tears down a lab of three network namespaces (the Mac, a router and a server) and
 * runs programs inside them. Lab::up checks prerequisites, sweeps labs left by dead processes,
 * then calls build(). build() creates the namespaces, veth links, addresses, a WireGuard peer
 * daemon and a TCP sink. It records each namespace in created_, and programs started through
 * startIn or startOperator go into procs_, so down() can undo a partial build in reverse. Programs
 * are spawned by Proc::start from a short-lived thread that has entered the namespace, and each
 * Proc has a reader thread gathering its output. Commands go through `ip -n` or `ip netns exec`,
 * and HTTP to the Mac's loopback goes through runInNamespace.
 */
#include "lab/lab.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/clock.h"
#include "base/digest.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/parse_int.h"
#include "base/strings.h"
#include "http/client.h"
#include "macnet/model.h"
#include "macnet/tools.h"

namespace lab {

namespace {

using namespace std::chrono_literals;

// Proc keeps at most the newest 1 MiB (1 << 20) of a program's output.
constexpr std::size_t kKeepOutput = 1 << 20;
constexpr char kFreeTurnVersion[] = "v1.8.0";
constexpr char kClientAsset[] = "client-darwin-amd64";
constexpr char kSessionToken[] = "kelvo-lab-session-token";
constexpr char kCallLink[] = "https://vk.invalid/call/join/kelvo-lab";
constexpr char kObfKey[] = "6b656c766f2d6c61622d6f62662d6b65792d6e6f742d612d7365637265742121";

// Numbers the labs of this process. Together with the PID, the number keeps names apart across
// concurrent labs.
std::atomic<int> labCounter{0};

// /proc/PID is gone or a zombie: the program has ended.
bool ended(pid_t pid) {
  // /proc/PID/stat reads "pid (comm) state ...". The state letter sits two characters after the
  // last ')', which is found with rfind because the command name may itself contain ')'. A missing
  // file or a truncated line counts as ended.
  auto stat = base::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z';
}

// PIDs of 0 and below are never alive, so sweepStale leaves names without an owner alone.
bool alive(pid_t pid) { return pid > 0 && !ended(pid); }

// Draws 32 random bytes, one from the low 8 bits of each random_device value, and hex-encodes
// them.
std::string hex32() {
  std::random_device rd;
  std::string bytes(32, '\0');
  for (auto& c : bytes) c = static_cast<char>(rd());
  return base::hexEncode(bytes);
}

// argv must hold at least the program name. Every command here gets a 60 s timeout.
base::CommandResult runArgv(std::vector<std::string> argv, std::string input = "") {
  base::Command c;
  c.program = argv[0];
  c.args.assign(argv.begin() + 1, argv.end());
  c.input = std::move(input);
  c.timeout = 60s;
  return base::systemRunner().run(c);
}

// Joins the command line, the error message (empty when r.error is unset) and the trimmed output
// into one line.
std::string failText(const std::vector<std::string>& argv, const base::CommandResult& r) {
  return base::join(argv, " ") + ": " + (r.error ? r.error->message() : "") + " — " + base::trimSpace(r.output);
}

// The trailing "-<pid>" of a lab name, or 0.
pid_t ownerPid(std::string_view name) {
  // "kelvo-lab-mac0-4321" gives 4321, and so does the lab folder name "0-4321". No dash, a
  // trailing dash, an unparsable tail or a number above 1 << 30 gives 0.
  auto dash = name.rfind('-');
  if (dash == std::string_view::npos || dash + 1 >= name.size()) return 0;
  auto pid = base::parseInt<pid_t>(name.substr(dash + 1));
  if (!pid || *pid < 0 || *pid > 1 << 30) return 0;
  return *pid;
}

// Ends whatever still runs inside a lab namespace: only programs the lab started live there.
void killInside(const std::string& ns) {
  // PID 1 and this process are left out. The rest get SIGKILL, then up to 5 s, polled every 20 ms,
  // to end or turn zombie.
  auto r = runArgv({"ip", "netns", "pids", ns});
  std::vector<pid_t> pids;
  for (const auto& f : base::fields(r.output)) {
    pid_t pid = base::parseInt<pid_t>(f).value_or(0);
    if (pid > 1 && pid != ::getpid()) pids.push_back(pid);
  }
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  base::pollUntil([&] { return std::ranges::all_of(pids, [](pid_t p) { return ended(p); }); }, 5s, 20ms);
}

void removeNamespace(const std::string& ns) {
  // Programs are killed before the namespace is deleted, since a namespace lives on while any
  // process is in it. /etc/netns/NS holds per-namespace files such as the resolv.conf that
  // resolvConf reads.
  killInside(ns);
  (void)runArgv({"ip", "netns", "del", ns});
  std::error_code ec;
  std::filesystem::remove_all("/etc/netns/" + ns, ec);
}

std::string wgSocket(const std::string& ifname) { return "/var/run/wireguard/" + ifname + ".sock"; }

}  // namespace

std::string engineName(PeerEngine e) { return e == PeerEngine::Kelvo ? "kelvo-wg" : "wireguard-go"; }

// The paths are fixed at build time from KELVO_LAB_BUILD_DIR.
std::string Programs::kelvo() { return KELVO_LAB_BUILD_DIR "/kelvo"; }
std::string Programs::kelvoWg() { return KELVO_LAB_BUILD_DIR "/tools/kelvo-wg/kelvo-wg"; }
std::string Programs::macnet() { return KELVO_LAB_BUILD_DIR "/tools/macnet/kelvo-macnet"; }
std::string Programs::macnetBin() { return KELVO_LAB_BUILD_DIR "/tools/macnet/bin"; }
std::string Programs::freeturn() { return KELVO_LAB_BUILD_DIR "/tools/freeturn/freeturn-standin"; }
std::string Programs::operatorStandin() { return KELVO_LAB_BUILD_DIR "/tools/operator/kelvo-operator-standin"; }
std::string Programs::self() { return KELVO_LAB_BUILD_DIR "/tools/lab/kelvo-lab"; }

// Returns the first missing prerequisite as a sentence, or an empty string when the lab can run.
std::string unavailable() {
  if (::geteuid() != 0) return "the lab needs root (network namespaces)";
  for (const char* tool : {"ip", "wg", "ping"}) {
    if (!base::lookPath(tool)) return std::string(tool) + " is not installed";
  }
  for (const auto& p : {Programs::kelvoWg(), Programs::macnet(), Programs::freeturn(), Programs::operatorStandin(),
                        Programs::self()}) {
    if (!base::exists(p)) return p + " is not built";
  }
  return "";
}

// ---- namespaces and threads

base::Result<void> enterNamespace(const std::string& ns) {
  // fstat records the target's inode and device before setns moves this thread alone into the
  // namespace.
  base::UniqueFd fd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(base::sysError("open", "/run/netns/" + ns, errno));
  struct stat target{};
  if (::fstat(fd.get(), &target) != 0 || ::setns(fd.get(), CLONE_NEWNET) != 0) {
    return base::fail(base::sysError("setns", ns, errno));
  }
  fd.reset();
  // Proof that this thread really is in the namespace before anything is created.
  struct stat now{};
  // The thread's own namespace link must match the recorded inode and device, or nothing may be
  // created.
  if (::stat("/proc/thread-self/ns/net", &now) != 0 || now.st_ino != target.st_ino || now.st_dev != target.st_dev) {
    return base::fail(base::Error("setns " + ns + ": the thread is not in the namespace"));
  }
  return {};
}

// fn runs on a new thread that enters ns, so the caller's thread keeps its own namespace. The call
// blocks until that thread ends, and fn is skipped when entering fails.
base::Result<void> runInNamespace(const std::string& ns, const std::function<void()>& fn) {
  base::Result<void> entered;
  std::thread t([&] {
    entered = enterNamespace(ns);
    if (entered) fn();
  });
  t.join();
  return entered;
}

// ---- Proc

base::Result<std::unique_ptr<Proc>> Proc::start(const std::string& ns, std::vector<std::string> argv,
                                                std::optional<std::vector<std::string>> env,
                                                std::function<void(const std::string&)> echo) {
  // An empty argv is refused before anything is spawned.
  if (argv.empty()) return base::fail(base::Error("start: no program"));
  base::Command c;
  c.program = argv[0];
  c.args.assign(argv.begin() + 1, argv.end());
  // An environment given here is meant for the program whole, tokens included (kelvo
  // reads its bridge token and relay bearer from it).
  c.passSecrets = env.has_value();
  c.env = std::move(env);
  // Spawned from a thread inside the namespace, the program inherits only its network
  // namespace; `ip netns exec` would also give it a mount namespace with its own
  // /etc/resolv.conf, which a later `ip -n` from that program cannot bind over once the
  // stand-in has replaced the file.
  base::Result<std::unique_ptr<base::Process>> p = base::fail(base::Error("not started"));
  auto entered = runInNamespace(ns, [&] { p = base::systemRunner().start(c, base::StartOptions{}); });
  if (!entered) return base::fail(entered.error());
  if (!p) return base::fail(base::errorf("start %s in %s: %w", argv[0], ns, p.error()));
  std::unique_ptr<Proc> proc(new Proc());
  proc->proc_ = std::move(*p);
  proc->echo_ = std::move(echo);
  ::fcntl(proc->proc_->outputFd(), F_SETFL, O_NONBLOCK);
  // The pipe was made nonblocking so a read after poll returns EAGAIN instead of blocking. The
  // reader holds a raw pointer, and the destructor's stop() joins it before the Proc goes.
  proc->reader_ = std::thread([raw = proc.get()] { raw->pump(); });
  return proc;
}

Proc::~Proc() { stop(); }

pid_t Proc::pid() const { return proc_->pid(); }

// Polls every 100 ms, so the loop notices reaped_ even when no output comes.
void Proc::pump() {
  int fd = proc_->outputFd();
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, 100);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) {
      // Once the program has been reaped, a pipe still open is held by a grandchild.
      if (pr == 0 && reaped_) break;
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::vector<std::string> lines;
    {
      std::lock_guard lock(mu_);
      out_.append(buf, static_cast<std::size_t>(n));
      // Keeps only the newest kKeepOutput bytes: if a read leaves 1 MiB plus 300 bytes, the oldest
      // 300 are erased.
      if (out_.size() > kKeepOutput) out_.erase(0, out_.size() - kKeepOutput);
      if (echo_) {
        // Lines for echo are cut from partial_, which holds the unfinished tail. A tail over
        // kKeepOutput bytes without a newline is dropped.
        partial_.append(buf, static_cast<std::size_t>(n));
        for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
          lines.push_back(partial_.substr(0, nl));
          partial_.erase(0, nl + 1);
        }
        if (partial_.size() > kKeepOutput) partial_.clear();
      }
    }
    // echo_ runs after mu_ is released, so the callback is not run under the lock.
    for (const auto& l : lines) echo_(l);
  }
}

std::string Proc::output() {
  std::lock_guard lock(mu_);
  return out_;
}

// Searches the whole kept output every 20 ms, so text already trimmed away is never found.
bool Proc::waitFor(const std::string& text, base::Duration timeout) {
  return base::pollUntil([&] { return base::contains(output(), text); }, timeout, 20ms);
}

// Reads /proc rather than the child handle, so a zombie counts as ended.
bool Proc::running() { return !ended(proc_->pid()); }

bool Proc::signal(int sig) { return proc_->signalGroup(sig); }

void Proc::stop(base::Duration grace) {
  // The exchange makes this run once. A running program gets SIGTERM on its group, then SIGKILL if
  // it outlives grace. wait() reaps it either way. reaped_ is set before the join, so pump stops
  // at its next idle poll even while a grandchild keeps the pipe open.
  if (stopped_.exchange(true)) return;
  if (running()) {
    proc_->signalGroup(SIGTERM);
    if (!base::pollUntil([&] { return !running(); }, grace, 20ms)) proc_->signalGroup(SIGKILL);
  }
  proc_->wait();
  reaped_ = true;
  if (reader_.joinable()) reader_.join();
}

// ---- Lab

Lab::Lab(Options options) : engine(options.engine), options_(std::move(options)) {
  // The first lab of PID 4321 gets "kelvo-lab-mac0-4321", interface "kls4321a" and folder kLabRoot
  // + "/0-4321". The interface letter comes from n % 26, so labs 0 and 26 share it.
  int n = labCounter++;
  std::string pid = std::to_string(::getpid());
  std::string tag = std::to_string(n);
  mac = "kelvo-lab-mac" + tag + "-" + pid;
  router = "kelvo-lab-rtr" + tag + "-" + pid;
  server = "kelvo-lab-srv" + tag + "-" + pid;
  serverIf = "kls" + pid + static_cast<char>('a' + n % 26);
  handIf = "klc" + pid + static_cast<char>('a' + n % 26);
  dir = std::string(kLabRoot) + "/" + tag + "-" + pid;
  workDir = dir + "/work";
  macnetState = dir + "/mac.json";
  pathDir = dir + "/bin";
  // A fresh random bridge token for each lab, handed to kelvo through kelvoEnv.
  bridgeToken = hex32();
}

Lab::~Lab() { down(); }

// Turns a failing `ip -n` command into an error that carries the command line and its output.
base::Result<void> Lab::must(const std::string& ns, std::vector<std::string> args) {
  auto r = ip(ns, args);
  if (!r.ok()) return base::fail(base::Error(failText(args, r)));
  return {};
}

base::CommandResult Lab::ip(const std::string& ns, std::vector<std::string> args) const {
  args.insert(args.begin(), {"ip", "-n", ns});
  return runArgv(std::move(args));
}

base::CommandResult Lab::in(const std::string& ns, std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  return runArgv(std::move(argv));
}

// procs_ owns the Proc. The returned pointer stays valid until down(), or stopOperator for the
// operator, removes it.
base::Result<Proc*> Lab::startIn(const std::string& ns, std::vector<std::string> argv,
                                 std::optional<std::vector<std::string>> env,
                                 std::function<void(const std::string&)> echo) {
  auto p = Proc::start(ns, std::move(argv), std::move(env), std::move(echo));
  if (!p) return base::fail(p.error());
  procs_.push_back(std::move(*p));
  return procs_.back().get();
}

// The private key from genkey is fed to `wg pubkey` on standard input with a newline. Both outputs
// are trimmed.
base::Result<LabKey> Lab::makeKey(const std::string& name, const std::string& address) {
  auto gen = runArgv({"wg", "genkey"});
  if (!gen.ok()) return base::fail(base::Error(failText({"wg", "genkey"}, gen)));
  LabKey k{.name = name, .privateKey = base::trimSpace(gen.output), .address = address};
  auto pub = runArgv({"wg", "pubkey"}, k.privateKey + "\n");
  if (!pub.ok()) return base::fail(base::Error(failText({"wg", "pubkey"}, pub)));
  k.publicKey = base::trimSpace(pub.output);
  return k;
}

base::Result<void> Lab::up() {
  // On a lab that is already up, this does nothing. up_ is set only after build succeeds. A failed
  // build is undone by down(), which removes whatever programs, namespaces and folders it had
  // made.
  if (up_) return {};
  if (auto why = unavailable(); !why.empty()) return base::fail(base::Error(why));
  sweepStale();
  auto built = build();
  if (!built) {
    down();
    return built;
  }
  up_ = true;
  return {};
}

base::Result<void> Lab::build() {
  // The lab folder: root's alone, and so is every folder above it, as the program
  // demands of a working directory it runs from as root.
  std::error_code ec;
  // A folder left by an earlier lab with the same tag and PID is removed first, because the mkdir
  // of dir must create it anew. kLabRoot itself may already exist.
  std::filesystem::remove_all(dir, ec);
  if (::mkdir(kLabRoot, 0700) != 0 && errno != EEXIST) return base::fail(base::sysError("mkdir", kLabRoot, errno));
  if (::mkdir(dir.c_str(), 0700) != 0) return base::fail(base::sysError("mkdir", dir, errno));
  for (const auto& d : {workDir, pathDir, dir + "/home"}) {
    if (::mkdir(d.c_str(), 0700) != 0) return base::fail(base::sysError("mkdir", d, errno));
  }
  // kelvo's search path holds only `ip`, which the macOS tools stand-in drives.
  auto ipPath = base::lookPath("ip");
  if (!ipPath) return base::fail(ipPath.error());
  if (::symlink(ipPath->c_str(), (pathDir + "/ip").c_str()) != 0) {
    return base::fail(base::sysError("symlink", pathDir + "/ip", errno));
  }
  auto sha = base::sha256FileHex(Programs::freeturn());
  if (!sha) return base::fail(sha.error());
  freeturnSHA256_ = *sha;

  for (const auto& ns : {mac, router, server}) {
    auto r = runArgv({"ip", "netns", "add", ns});
    if (!r.ok()) return base::fail(base::Error(failText({"ip", "netns", "add", ns}, r)));
    // A namespace goes into created_ as soon as it exists, so down() removes it even if a later
    // step fails.
    created_.push_back(ns);
    if (auto m = must(ns, {"link", "set", "lo", "up"}); !m) return m;
  }
  // Links are made inside the namespaces, never in the host's own.
  std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
      {mac, {"link", "add", "en0", "type", "veth", "peer", "name", "lan0", "netns", router}},
      {router, {"link", "add", "wan0", "type", "veth", "peer", "name", "eth0", "netns", server}},
      // No IPv6 link-local addresses: the Mac's addresses stay exactly what the lab set.
      {mac, {"link", "set", "en0", "addrgenmode", "none"}},
      {router, {"link", "set", "lan0", "addrgenmode", "none"}},
      {router, {"link", "set", "wan0", "addrgenmode", "none"}},
      {server, {"link", "set", "eth0", "addrgenmode", "none"}},
      {mac, {"addr", "add", std::string(kMacAddr) + "/24", "dev", "en0"}},
      {mac, {"link", "set", "en0", "up"}},
      {mac, {"route", "add", "default", "via", kGateway, "dev", "en0"}},
      {router, {"addr", "add", std::string(kGateway) + "/24", "dev", "lan0"}},
      {router, {"addr", "add", std::string(kRouterWan) + "/24", "dev", "wan0"}},
      {router, {"link", "set", "lan0", "up"}},
      {router, {"link", "set", "wan0", "up"}},
      {server, {"addr", "add", std::string(kPeerAddr) + "/24", "dev", "eth0"}},
      {server, {"addr", "add", kTurnAddrs[0] + "/32", "dev", "eth0"}},
      {server, {"addr", "add", kTurnAddrs[1] + "/32", "dev", "eth0"}},
      {server, {"addr", "add", std::string(kDnsAddr) + "/32", "dev", "eth0"}},
      {server, {"link", "set", "eth0", "up"}},
      {server, {"route", "add", "default", "via", kRouterWan, "dev", "eth0"}},
      {mac, {"-6", "addr", "add", std::string(kMacAddr6) + "/64", "dev", "en0", "nodad"}},
      {mac, {"-6", "route", "add", "default", "via", kGateway6, "dev", "en0"}},
      {router, {"-6", "addr", "add", std::string(kGateway6) + "/64", "dev", "lan0", "nodad"}},
      {router, {"-6", "addr", "add", std::string(kRouterWan6) + "/64", "dev", "wan0", "nodad"}},
      // A router forwarding IPv6 asks for its next hop's link address from a link-local
      // address; without one the forwarded packets die unresolved (Ip6InNoRoutes).
      {router, {"-6", "addr", "add", "fe80::1/64", "dev", "lan0", "nodad"}},
      {router, {"-6", "addr", "add", "fe80::1/64", "dev", "wan0", "nodad"}},
      {server, {"-6", "addr", "add", std::string(kServerAddr6) + "/64", "dev", "eth0", "nodad"}},
      {server, {"-6", "route", "add", "default", "via", kRouterWan6, "dev", "eth0"}},
  };
  // The steps run in order and stop at the first failure. Each veth pair is made with its peer end
  // moved into the next namespace before any address is set on it. "nodad" skips duplicate address
  // detection, so the IPv6 addresses are usable at once.
  for (auto& [ns, args] : steps) {
    if (auto m = must(ns, args); !m) return m;
  }
  // Run through `ip netns exec`, since the forwarding sysctls belong to the router's namespace.
  for (const char* knob : {"net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"}) {
    if (auto r = in(router, {"sysctl", "-qw", knob}); !r.ok()) {
      return base::fail(base::Error(failText({"sysctl", knob}, r)));
    }
  }

  // The server's WireGuard peer: one peer per key of the account, and one for a client
  // configured by hand.
  auto serverKey = makeKey("server", kTunnelPeer);
  if (!serverKey) return base::fail(serverKey.error());
  serverPrivate = serverKey->privateKey;
  serverPublic = serverKey->publicKey;
  keys.clear();
  for (auto [name, address] : {std::pair{"lab-key-1", "10.99.0.2"}, std::pair{"lab-key-2", "10.99.0.3"}}) {
    auto k = makeKey(name, address);
    if (!k) return base::fail(k.error());
    keys.push_back(*k);
  }
  auto hand = makeKey("hand", "10.99.0.4");
  if (!hand) return base::fail(hand.error());
  handKey = *hand;

  std::vector<std::string> daemonEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LOG_LEVEL=error"};
  // "-f" keeps the daemon in the foreground, so the Proc watches the daemon itself rather than a
  // parent that exits after forking.
  std::vector<std::string> daemon = engine == PeerEngine::Kelvo
                                        ? std::vector<std::string>{Programs::kelvoWg(), "-f", serverIf}
                                        : std::vector<std::string>{"wireguard-go", "-f", serverIf};
  if (engine == PeerEngine::WireguardGo && !base::lookPath("wireguard-go")) {
    return base::fail(base::Error("wireguard-go is not installed"));
  }
  auto started = startIn(server, daemon, daemonEnv);
  if (!started) return base::fail(started.error());
  // The daemon's configuration socket must exist before `wg set` can reach it. On a timeout the
  // daemon's output goes into the error.
  if (!base::pollUntil([&] { return base::exists(wgSocket(serverIf)); }, 10s, 20ms)) {
    return base::fail(base::Error(engineName(engine) + " made no socket for " + serverIf + ": " + (*started)->output()));
  }
  std::string keyFile = dir + "/server.key";
  // `wg set` takes the private key from a file, which is written readable by its owner alone.
  if (auto w = base::writeFileAtomic(keyFile, serverPrivate + "\n", 0600); !w) return base::fail(w.error());
  std::vector<std::string> wgSet = {"wg", "set", serverIf, "private-key", keyFile, "listen-port",
                                    std::to_string(kPeerPort)};
  for (const auto* k : {&keys[0], &keys[1], &handKey}) {
    wgSet.insert(wgSet.end(), {"peer", k->publicKey, "allowed-ips", k->address + "/32"});
  }
  if (auto r = in(server, wgSet); !r.ok()) return base::fail(base::Error(failText({"wg", "set", serverIf}, r)));
  // The server's tunnel address goes on the WireGuard interface, which is then brought up with MTU
  // 1420.
  for (auto args : std::vector<std::vector<std::string>>{
           {"addr", "add", std::string(kTunnelPeer) + "/24", "dev", serverIf},
           {"link", "set", serverIf, "mtu", "1420", "up"}}) {
    if (auto m = must(server, args); !m) return m;
  }
  // The lab program runs itself as a TCP sink in the server namespace. "listening" in its output
  // marks it ready.
  auto sink = startIn(server, {Programs::self(), "sink", std::to_string(kSinkPort)});
  if (!sink) return base::fail(sink.error());
  if (!(*sink)->waitFor("listening", 10s)) return base::fail(base::Error("sink: " + (*sink)->output()));

  // The Mac as the macOS tools stand-in sees it: en0 with its router, one network
  // service on en0 whose DNS server is the router, written to the namespace's resolv.conf.
  macnet::State s = macnet::defaultMac();
  s.backend = macnet::Backend::Netns;
  s.netns = mac;
  s.ifaces = {{.name = "en0", .router = kGateway, .dhcpAddr = kMacAddr}};
  s.routes.clear();
  s.services = {{kLanService, true, "en0", {}, {}, false}, {"Thunderbolt Bridge", false, "bridge0", {}, {}, false}};
  if (auto saved = macnet::saveState(macnetState, s); !saved) return base::fail(saved.error());
  auto dns = macnet::runTool(macnetState, "networksetup", {"-setdnsservers", kLanService, kGateway});
  if (dns.code != 0) return base::fail(base::Error("networksetup -setdnsservers: " + dns.output));
  (void)macnet::editState(macnetState, [](macnet::State& st) { st.log.clear(); });
  return writeInfo();
}

// Called when up() fails and from the destructor. The operator goes first, then the other programs
// newest first, then the namespaces in reverse order of creation. A second call finds procs_ and
// created_ empty.
void Lab::down() {
  stopOperator();
  for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) (*it)->stop();
  procs_.clear();
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) removeNamespace(*it);
  created_.clear();
  (void)base::removeFile(wgSocket(serverIf));
  (void)base::removeFile(wgSocket(handIf));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  up_ = false;
}

// ---- the operator stand-in

std::string Lab::keyConfig(const LabKey& key) const {
  // A WireGuard client configuration for one key: its address in the tunnel /24, the lab's DNS,
  // the server's public key as the only peer for all IPv4, and a 25 s keepalive.
  return "[Interface]\nPrivateKey = " + key.privateKey + "\nAddress = " + key.address + "/24\nDNS = " + kDnsAddr +
         "\n\n[Peer]\nPublicKey = " + serverPublic + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = " + kPeerAddr + ":" +
         std::to_string(kPeerPort) + "\nPersistentKeepalive = 25\n";
}

// Keys are numbered from 1, so they are named "Lab key 1" and "Lab key 2". Each key's client
// configuration is stored under its name.
base::Json Lab::scenario() const {
  base::Json keyList = base::Json::array();
  base::Json configs = base::Json::object();
  int id = 1;
  for (const auto& k : keys) {
    base::Json j;
    j["id"] = id;
    j["name"] = k.name;
    j["vpn_name"] = "Lab key " + std::to_string(id++);
    j["service_name"] = kService;
    j["service_type"] = "wireguard-turn";
    j["date"] = "2099-12-31";
    j["frozen"] = false;
    j["traffic_spent_bytes"] = 0;
    j["traffic_limit_gb"] = nullptr;
    j["traffic_infinite"] = true;
    j["traffic_remaining_bytes"] = nullptr;
    keyList.push_back(j);
    configs[k.name] = keyConfig(k);
  }
  base::Json account;
  account["login"] = kDemoLogin;
  account["password"] = kDemoPassword;
  account["token"] = kSessionToken;
  account["user_id"] = 1;
  account["keys"] = keyList;
  account["configs"] = configs;

  base::Json relay;
  relay["host"] = std::string(kPeerAddr) + ":" + std::to_string(kPeerPort);
  relay["vk_call_links"] = {kCallLink};
  relay["local_listen_address"] = "127.0.0.1:9000";
  relay["threads"] = 1;
  relay["transport"] = "udp";
  relay["mode"] = "udp";
  relay["obf"] = "rtpopus";
  relay["obf_key"] = kObfKey;

  base::Json s;
  s["panel"] = {{"accounts", base::Json::array({account})}, {"faults", base::Json::object()}};
  // The same relay entry is offered under the empty service name and under kService.
  s["relay_config"] = {{"bearer", kRelayBearer}, {"services", {{"", relay}, {kService, relay}}}};
  s["downloads"] = {
      {"clients", {{std::string(kFreeTurnVersion) + "/" + kClientAsset, {{"file", Programs::freeturn()}}}}},
      {"routes_script",
       {{"body", "#!/bin/sh\n# routes-macos.sh of the lab: the client never runs it on this platform.\nexit 0\n"}}}};
  return s;
}

base::Result<std::string> Lab::startOperator(int port) {
  if (operator_ && operator_->running()) return operatorURL_;
  std::string file = dir + "/scenario.json";
  if (auto w = base::writeFileAtomic(file, base::marshalIndent(scenario()), 0600); !w) return base::fail(w.error());
  auto p = Proc::start(mac, {Programs::operatorStandin(), "--listen", "127.0.0.1:" + std::to_string(port), "--scenario", file},
                       std::vector<std::string>{"PATH=/usr/bin:/bin"});
  if (!p) return base::fail(p.error());
  if (!(*p)->waitFor("listening http://", 10s)) {
    return base::fail(base::Error("operator stand-in did not start: " + (*p)->output()));
  }
  std::string out = (*p)->output();
  auto at = out.find("http://");
  operatorURL_ = base::trimSpace(out.substr(at, out.find('\n', at) - at));
  procs_.push_back(std::move(*p));
  // operator_ points into procs_, so stopOperator both stops the Proc and erases it there.
  operator_ = procs_.back().get();
  (void)writeInfo();
  return operatorURL_;
}

void Lab::stopOperator() {
  if (!operator_) return;
  operator_->stop();
  std::erase_if(procs_, [&](const std::unique_ptr<Proc>& p) { return p.get() == operator_; });
  operator_ = nullptr;
}

base::Result<void> Lab::configureOperator(const base::Json& scenario) {
  if (operatorURL_.empty()) return base::fail(base::Error("the operator stand-in is not running"));
  base::Result<http::Response> r = base::fail(base::Error("not run"));
  auto entered = runInNamespace(mac, [&] {
    r = http::fetch({.method = "PUT", .url = operatorURL_ + "/_standin/scenario",
                      .headers = {{"Content-Type", "application/json"}}, .body = base::marshal(scenario),
                      .timeout = 10s});
  });
  if (!entered) return base::fail(entered.error());
  if (!r) return base::fail(r.error());
  if (r->status != 200) return base::failf("operator stand-in: HTTP %d: %s", r->status, r->body);
  return {};
}

std::map<std::string, std::string> Lab::kelvoEnv() const {
  // Every URL derives from operatorURL_. Before startOperator it is empty, and the URLs become
  // bare paths such as "/register". PATH is only pathDir, the folder with the ip link.
  const std::string& op = operatorURL_;
  std::string turn = base::join(kTurnAddrs, ",");
  return {
      {"KELVOTURN_WORKDIR", workDir},
      {"PANEL_API_BASE", op},
      {"REGISTER_URL", op + "/register"},
      {"KELVOTURN_CONFIG_URL", op + "/api/kelvo-turn/config"},
      {"KELVOTURN_BEARER", kRelayBearer},
      {"DESKTOP_UPDATE_URL", op + "/api/kelvo-turn/desktop-update"},
      {"FREETURN_BASE_URL", op + "/free-turn/releases/download"},
      {"ROUTES_BASE_URL", op + "/free-turn/scripts"},
      {"FREETURN_VERSION", kFreeTurnVersion},
      {"FREETURN_CLIENT_SHA256", freeturnSHA256_},
      {"KELVO_BRIDGE_TOKEN", bridgeToken},
      {"KELVOTURN_SKIP_ELEVATION", "1"},
      {"KELVO_MACOS_TOOLS", Programs::macnetBin()},
      {"KELVO_MACNET_STATE", macnetState},
      {"PATH", pathDir},
      {"HOME", dir + "/home"},
      // The free-turn stand-in (a child of kelvo) announces these as its TURN servers.
      {"FREETURN_STANDIN_TURN", turn},
  };
}

// ---- looking at the Mac

std::string Lab::routeGet(const std::string& addr) const {
  return base::trimSpace(ip(mac, {"route", "get", addr}).output);
}

std::string Lab::resolvConf() const { return base::readFile("/etc/netns/" + mac + "/resolv.conf").value_or(""); }

Lab::MacState Lab::macState() const {
  // iproute2 complains on standard error about a veth whose peer's namespace is being
  // removed at that moment (another test's lab): not part of the Mac's state.
  std::string addrs;
  // Keeps every line of `addr show` except iproute2's peer-namespace complaint.
  for (const auto& line : base::splitLines(ip(mac, {"addr", "show"}).output)) {
    if (!base::hasPrefix(line, "Error: Peer netns reference is invalid")) addrs += line + "\n";
  }
  return MacState{.routes4 = ip(mac, {"-4", "route", "show", "table", "all"}).output,
                  .routes6 = ip(mac, {"-6", "route", "show", "table", "all"}).output,
                  .addrs = std::move(addrs),
                  .resolv = resolvConf()};
}

bool Lab::ping(const std::string& addr, int seconds) const {
  // Sends one echo with a 1 s wait per reply and an overall deadline of `seconds`. The result is
  // true on exit status 0, that is, once a reply arrived.
  return in(mac, {"ping", "-n", "-c", "1", "-W", "1", "-w", std::to_string(seconds), addr}).ok();
}

base::Result<void> Lab::changeGateway(const std::string& gateway) {
  // The old address goes first: deleting a primary address takes the secondaries of its
  // subnet with it.
  if (auto m = must(router, {"addr", "del", lanGateway_ + "/24", "dev", "lan0"}); !m) return m;
  if (auto m = must(router, {"addr", "add", gateway + "/24", "dev", "lan0"}); !m) return m;
  lanGateway_ = gateway;
  if (auto m = must(mac, {"route", "replace", "default", "via", gateway, "dev", "en0"}); !m) return m;
  return macnet::editState(macnetState, [&](macnet::State& s) {
    if (auto* en0 = s.iface("en0")) en0->router = gateway;
  });
}

std::string Lab::describe() const {
  std::string s;
  s += "lab: namespaces " + mac + " (the Mac), " + router + " (router), " + server + " (server)\n";
  s += base::sprintf("lab: Mac en0 %s/24, default via %s, DNS %s (service %q)\n", kMacAddr, kGateway, kGateway,
                     kLanService);
  s += base::sprintf("lab: router %s (LAN) <-> %s/24 (server side)\n", kGateway, kRouterWan);
  s += base::sprintf("lab: server %s: WireGuard peer (%s, interface %s) on %s:%d, tunnel %s/24\n", kPeerAddr,
                     engineName(engine), serverIf, kPeerAddr, kPeerPort, kTunnelPeer);
  s += base::sprintf("lab: server TURN addresses %s, DNS address %s, TCP sink on port %d\n",
                     base::join(kTurnAddrs, " "), kDnsAddr, kSinkPort);
  s += "lab: folder " + dir + " (kelvo's working directory " + workDir + ")\n";
  if (!operatorURL_.empty()) s += "lab: operator stand-in " + operatorURL_ + " on the Mac's loopback\n";
  return s;
}

// The kelvo environment is written only once the operator runs, since its URLs depend on
// operatorURL_.
base::Result<void> Lab::writeInfo() const {
  base::Json j;
  j["owner"] = options_.owner;
  j["pid"] = ::getpid();
  j["mac"] = mac;
  j["router"] = router;
  j["server"] = server;
  j["server_if"] = serverIf;
  j["engine"] = engineName(engine);
  j["operator"] = operatorURL_;
  base::Json env = base::Json::object();
  if (!operatorURL_.empty()) {
    for (const auto& [k, v] : kelvoEnv()) env[k] = v;
  }
  j["kelvo_env"] = env;
  return base::writeFileAtomic(dir + "/lab.json", base::marshalIndent(j), 0600);
}

// ---- stale labs

std::vector<std::string> sweepStale() {
  // Removes namespaces, folders and WireGuard sockets whose name carries the PID of a process that
  // has ended, and returns what it removed.
  std::vector<std::string> removed;
  auto deadOwner = [](std::string_view name) {
    pid_t pid = ownerPid(name);
    return pid > 0 && !alive(pid);
  };
  auto list = runArgv({"ip", "netns", "list"});
  for (const auto& line : base::splitLines(list.output)) {
    auto f = base::fields(line);
    // Only "kelvo-lab-" namespaces are taken, and only when their trailing PID names a dead
    // process. Names without a PID stay.
    if (f.empty() || !base::hasPrefix(f[0], "kelvo-lab-") || !deadOwner(f[0])) continue;
    removeNamespace(f[0]);
    removed.push_back(f[0]);
  }
  std::error_code ec;
  for (const char* parent : {"/etc/netns", kLabRoot}) {
    // Every entry under kLabRoot belongs to the lab and is named "tag-pid", so no prefix is
    // checked there. Under /etc/netns the "kelvo-lab-" prefix is required.
    bool ours = std::string_view(parent) == kLabRoot;
    for (const auto& e : std::filesystem::directory_iterator(parent, ec)) {
      std::string name = e.path().filename().string();
      if ((!ours && !base::hasPrefix(name, "kelvo-lab-")) || !deadOwner(name)) continue;
      std::filesystem::remove_all(e.path(), ec);
      removed.push_back(e.path().string());
    }
  }
  // Sockets of WireGuard daemons that did not end cleanly: "kls<pid><letter>.sock".
  for (const auto& e : std::filesystem::directory_iterator("/var/run/wireguard", ec)) {
    std::string name = e.path().filename().string();
    if (!base::hasPrefix(name, "kls") && !base::hasPrefix(name, "klc")) continue;
    // For "kls4321a.sock" (13 characters) the digits are substr(3, 13 - 9) = "4321": the text
    // between the three-letter prefix and the letter plus ".sock". Names shorter than 10
    // characters are skipped.
    if (!base::hasSuffix(name, ".sock") || name.size() < 10) continue;
    std::string digits = name.substr(3, name.size() - 3 - 6);
    auto pid = base::parseInt<pid_t>(digits);
    // A socket whose PID does not parse, is not positive or is still alive is kept.
    if (!pid || *pid <= 0 || alive(*pid)) continue;
    std::filesystem::remove(e.path(), ec);
    removed.push_back(e.path().string());
  }
  return removed;
}

}  // namespace lab
