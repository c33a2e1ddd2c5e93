// A two-namespace lab for black-box tests: a client namespace and a server namespace
// joined by a veth pair (198.51.100.1 and .2), each running a userspace WireGuard
// daemon (ours or Debian's wireguard-go) configured with wg(8). Everything it creates
// it removes again, also when a test fails.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/runner.h"
#include "base/strings.h"

namespace wgtest {

inline std::string ourDaemon() { return std::string(KELVO_BINARY_DIR) + "/tools/kelvo-wg/kelvo-wg"; }
inline std::string netlabScript() { return std::string(KELVO_SOURCE_DIR) + "/tests/wgengine/netlab.py"; }

// Why the lab cannot run here, or "" when it can.
inline std::string labUnavailable() {
  if (::geteuid() != 0) return "needs root";
  for (const char* tool : {"ip", "wg", "wireguard-go", "ping", "python3"}) {
    if (!base::lookPath(tool)) return std::string(tool) + " not installed";
  }
  if (!base::exists(ourDaemon())) return "kelvo-wg not built";
  return "";
}

enum class Engine { Ours, WireguardGo };

// A started program whose output is collected as it comes.
class Running {
 public:
  explicit Running(std::unique_ptr<base::Process> p) : proc_(std::move(p)) {
    if (proc_->outputFd() >= 0) ::fcntl(proc_->outputFd(), F_SETFL, O_NONBLOCK);
  }
  ~Running() { stop(); }
  std::string output() {
    char buf[4096];
    ssize_t n;
    while (proc_->outputFd() >= 0 && (n = ::read(proc_->outputFd(), buf, sizeof buf)) > 0) out_.append(buf, n);
    return out_;
  }
  bool waitFor(const std::string& text, base::Duration timeout) {
    return base::pollUntil([&] { return base::contains(output(), text); }, timeout, std::chrono::milliseconds(50));
  }
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    proc_->signalGroup(SIGTERM);
    proc_->wait();
  }

 private:
  std::unique_ptr<base::Process> proc_;
  std::string out_;
  bool stopped_ = false;
};

class Lab {
 public:
  Lab() {
    std::string id = std::to_string(::getpid()) + "-" + std::to_string(counter()++);
    client = "kelvo-t-wgc-" + id;
    server = "kelvo-t-wgs-" + id;
    std::string shortId = std::to_string(::getpid() % 100000) + std::to_string(counter() % 10);
    clientIf = "kwc" + shortId;
    serverIf = "kws" + shortId;
    must({"ip", "netns", "add", client});
    created_.push_back(client);
    must({"ip", "netns", "add", server});
    created_.push_back(server);
    must({"ip", "link", "add", "vc", "netns", client, "type", "veth", "peer", "name", "vs", "netns", server});
    must({"ip", "-n", client, "addr", "add", "198.51.100.1/24", "dev", "vc"});
    must({"ip", "-n", server, "addr", "add", "198.51.100.2/24", "dev", "vs"});
    for (auto [ns, dev] : {std::pair{client, "vc"}, std::pair{server, "vs"}}) {
      must({"ip", "-n", ns, "link", "set", dev, "up"});
      must({"ip", "-n", ns, "link", "set", "lo", "up"});
    }
    clientKey = genkey();
    serverKey = genkey();
  }

  ~Lab() {
    procs_.clear();  // stops every program we started, by its own process group
    for (const std::string& ns : created_) run({"ip", "netns", "del", ns});
  }

  static int& counter() {
    static int n = 0;
    return n;
  }

  base::CommandResult run(std::vector<std::string> argv, std::string input = "") {
    base::Command c;
    c.program = argv[0];
    c.args.assign(argv.begin() + 1, argv.end());
    c.input = std::move(input);
    c.timeout = std::chrono::seconds(60);
    return base::runner().run(c);
  }
  std::string must(std::vector<std::string> argv, std::string input = "") {
    auto r = run(argv, input);
    EXPECT_TRUE(r.ok()) << base::join(argv, " ") << ": " << r.output;
    return r.output;
  }
  base::CommandResult in(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return run(argv);
  }
  Running* startIn(const std::string& ns, std::vector<std::string> argv, std::vector<std::string> env = {}) {
    std::vector<std::string> full = {"netns", "exec", ns};
    if (!env.empty()) {
      full.push_back("env");
      full.insert(full.end(), env.begin(), env.end());
    }
    full.insert(full.end(), argv.begin(), argv.end());
    base::Command c;
    c.program = "ip";
    c.args = full;
    auto p = base::runner().start(c, base::StartOptions{});
    EXPECT_TRUE(p.has_value());
    if (!p) return nullptr;
    procs_.push_back(std::make_unique<Running>(std::move(*p)));
    return procs_.back().get();
  }

  std::string genkey() { return base::trimSpace(must({"wg", "genkey"})); }
  std::string pubkey(const std::string& priv) { return base::trimSpace(must({"wg", "pubkey"}, priv + "\n")); }

  // Starts a daemon for `ifname` in `ns` and waits for its configuration socket.
  Running* startEngine(Engine e, const std::string& ns, const std::string& ifname) {
    std::string sock = "/var/run/wireguard/" + ifname + ".sock";
    Running* r = e == Engine::Ours ? startIn(ns, {ourDaemon(), "-f", ifname})
                                   : startIn(ns, {"wireguard-go", "-f", ifname}, {"LOG_LEVEL=error"});
    EXPECT_TRUE(base::pollUntil([&] { return base::exists(sock); }, std::chrono::seconds(10),
                                std::chrono::milliseconds(20)))
        << "no socket for " << ifname;
    return r;
  }

  // wg set: our key, port, and the one peer with its allowed address and endpoint.
  void configure(const std::string& ns, const std::string& ifname, const std::string& priv, int port,
                 const std::string& peerPub, const std::string& allowed, const std::string& endpoint) {
    std::string keyFile = dir.file(ifname + ".key");
    ASSERT_TRUE(base::writeFileAtomic(keyFile, priv + "\n", 0600));
    std::vector<std::string> argv = {"wg", "set", ifname, "private-key", keyFile, "listen-port", std::to_string(port),
                                     "peer", peerPub, "allowed-ips", allowed};
    if (!endpoint.empty()) {
      argv.push_back("endpoint");
      argv.push_back(endpoint);
    }
    auto r = in(ns, argv);
    ASSERT_TRUE(r.ok()) << r.output;
  }

  void address(const std::string& ns, const std::string& ifname, const std::string& cidr, int mtu = 1420) {
    ASSERT_TRUE(in(ns, {"ip", "addr", "add", cidr, "dev", ifname}).ok());
    ASSERT_TRUE(in(ns, {"ip", "link", "set", ifname, "mtu", std::to_string(mtu), "up"}).ok());
  }

  // Sets up the usual pair: the client at 10.77.0.1 talks to the server at 10.77.0.2;
  // the client's peer endpoint is `clientEndpoint` (the server itself, or a relay).
  void standardPair(Engine clientEngine, Engine serverEngine, const std::string& clientEndpoint = "198.51.100.2:51821",
                    int mtu = 1420) {
    clientDaemon = startEngine(clientEngine, client, clientIf);
    serverDaemon = startEngine(serverEngine, server, serverIf);
    configure(client, clientIf, clientKey, 51820, pubkey(serverKey), "10.77.0.2/32", clientEndpoint);
    configure(server, serverIf, serverKey, 51821, pubkey(clientKey), "10.77.0.1/32", "");
    address(client, clientIf, "10.77.0.1/24", mtu);
    address(server, serverIf, "10.77.0.2/24", mtu);
  }

  bool ping(const std::string& from, const std::string& to, int seconds) {
    auto r = in(from, {"ping", "-c", "1", "-W", "1", "-w", std::to_string(seconds), to});
    return r.ok();
  }

  // Sends `size` bytes over TCP from one namespace to a sink in the other and checks that
  // the sink got exactly those bytes.
  void tcpTransfer(const std::string& fromNs, const std::string& toNs, const std::string& toAddr, int size) {
    Running* sink = startIn(toNs, {"python3", netlabScript(), "sink", toAddr, "5001"});
    ASSERT_TRUE(sink && sink->waitFor("listening", std::chrono::seconds(10)));
    auto sent = in(fromNs, {"python3", netlabScript(), "source", toAddr, "5001", std::to_string(size), "7"});
    ASSERT_TRUE(sent.ok()) << sent.output;
    std::string expected = base::trimSpace(sent.output);
    ASSERT_TRUE(sink->waitFor(expected, std::chrono::seconds(30))) << "sink saw: " << sink->output()
                                                                   << " expected: " << expected;
  }

  std::string client, server, clientIf, serverIf;
  std::string clientKey, serverKey;
  Running* clientDaemon = nullptr;
  Running* serverDaemon = nullptr;
  base::TempDir dir;

 private:
  std::vector<std::string> created_;
  std::vector<std::unique_ptr<Running>> procs_;
};

}  // namespace wgtest
