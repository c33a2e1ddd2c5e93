// The lab: three network namespaces that play a Mac on a LAN, the router beyond it and
// the operator's server, with real packets between them. The Mac's physical interface
// is en0 with its default route through the router; the server holds the WireGuard peer
// (our kelvo-wg, or Debian's wireguard-go) on 203.0.113.10:51820 with the tunnel address
// 10.99.0.1, the TURN addresses the free-turn stand-in announces, a DNS address and a
// TCP sink. The operator stand-in runs on the Mac's loopback, so panel traffic never
// needs the tunnel. Nothing here touches the host's own network.
//
// Names carry the pid of the process that owns the lab ("kelvo-lab-mac0-<pid>"), so
// parallel runs never collide and sweepStale() can remove what a dead owner left behind.
//
//   lab::Lab lab;
//   if (auto up = lab.up(); !up) ...;
//   auto op = lab.startOperator();          // the stand-in's base URL
//   lab::Kelvo kelvo(lab, lab.kelvoEnv());  // kelvo --headless inside the Mac
//   kelvo.call("Login", ...);
//   lab.down();                             // also done by the destructor
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/runner.h"

namespace lab {

// The address plan. Only 10.0.0.0/8, 198.51.100.0/24 and 203.0.113.0/24.
inline constexpr char kMacAddr[] = "10.77.0.2";       // en0, /24
inline constexpr char kGateway[] = "10.77.0.1";       // the router's LAN side, also the Mac's DNS
inline constexpr char kRouterWan[] = "203.0.113.1";   // the router's server side, /24
inline constexpr char kPeerAddr[] = "203.0.113.10";   // the WireGuard peer and relay host
inline constexpr int kPeerPort = 51820;
inline const std::vector<std::string> kTurnAddrs = {"203.0.113.20", "203.0.113.21"};
inline constexpr char kDnsAddr[] = "203.0.113.53";    // the keys' DNS server
inline constexpr char kTunnelPeer[] = "10.99.0.1";    // the server's tunnel address, /24
// Unique local IPv6, only inside the lab: the Mac's en0 and its router (/64), the server
// beyond it (/64), routed by the router, so that an IPv6 leak around the tunnel shows as
// a ping that gets through.
inline constexpr char kMacAddr6[] = "fd00:77::2";
inline constexpr char kGateway6[] = "fd00:77::1";
inline constexpr char kRouterWan6[] = "fd00:113::1";
inline constexpr char kServerAddr6[] = "fd00:113::10";
// Another router address on the LAN, for a change of gateway (a new DHCP router).
inline constexpr char kOtherGateway[] = "10.77.0.254";
inline constexpr char kOutside[] = "198.51.100.77";   // an address beyond the tunnel
inline constexpr int kSinkPort = 5001;                 // TCP sink on the server
inline constexpr char kLanService[] = "USB 10/100/1000 LAN";
// Lab folders, one per lab ("<n>-<pid>"): kelvo's working directory lives in one, and a
// working directory must have no folder above it that others can write (not /tmp).
inline constexpr char kLabRoot[] = "/run/kelvo-lab";

// The stand-in's demo account.
inline constexpr char kDemoLogin[] = "demo";
inline constexpr char kDemoPassword[] = "kelvo-lab";
inline constexpr char kService[] = "lab";
inline constexpr char kRelayBearer[] = "kelvo-lab-relay-bearer-0000";

enum class PeerEngine { Kelvo, WireguardGo };
std::string engineName(PeerEngine e);

// Why the lab cannot run on this machine ("" when it can).
std::string unavailable();

// Built programs the lab runs.
struct Programs {
  static std::string kelvo();
  static std::string kelvoWg();
  static std::string macnet();
  static std::string macnetBin();  // the stand-in links (KELVO_MACOS_TOOLS)
  static std::string freeturn();
  static std::string operatorStandin();
  static std::string self();       // kelvo-lab
};

// Moves the calling thread into a namespace for good; for threads made for that purpose.
base::Result<void> enterNamespace(const std::string& ns);
// Runs `fn` on a thread of its own inside namespace `ns` and returns when it has.
base::Result<void> runInNamespace(const std::string& ns, const std::function<void()>& fn);

// A program started inside a namespace, in its own process group; its output is kept
// (the last 1 MiB) and optionally echoed line by line.
class Proc {
 public:
  static base::Result<std::unique_ptr<Proc>> start(const std::string& ns, std::vector<std::string> argv,
                                                   std::optional<std::vector<std::string>> env = std::nullopt,
                                                   std::function<void(const std::string&)> echo = {});
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  pid_t pid() const;
  std::string output();
  bool waitFor(const std::string& text, base::Duration timeout);
  bool running();
  // SIGTERM to the group, then SIGKILL after `grace`; reaps it. Idempotent.
  void stop(base::Duration grace = std::chrono::seconds(3));
  bool signal(int sig);

 private:
  Proc() = default;
  void pump();

  std::unique_ptr<base::Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::string out_, partial_;
  std::atomic<bool> stopped_{false}, reaped_{false};
  std::function<void(const std::string&)> echo_;
};

// One WireGuard key of the demo account: its name, key pair and tunnel address.
struct LabKey {
  std::string name;
  std::string privateKey, publicKey;
  std::string address;  // e.g. "10.99.0.2"
};

struct Options {
  PeerEngine engine = PeerEngine::Kelvo;
  // Marks the lab as made by `kelvo-lab up` (lab.json), so `down` knows it.
  std::string owner = "test";
};

class Lab {
 public:
  explicit Lab(Options options = {});
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Builds namespaces, links, addresses, routes, the server's WireGuard peer, the sink,
  // the Mac's macOS-tools state and the lab folder. A failure takes down what was made.
  base::Result<void> up();
  // Stops every program in the lab's namespaces, removes the namespaces, their
  // /etc/netns folders and the lab folder. Idempotent; never fails.
  void down();
  bool isUp() const { return up_; }

  // The operator stand-in on the Mac's loopback with the lab's scenario (port 0: a free
  // one); its base URL.
  base::Result<std::string> startOperator(int port = 0);
  void stopOperator();
  const std::string& operatorURL() const { return operatorURL_; }
  // PUT /_standin/scenario: changes the given modules' scenario at run time.
  base::Result<void> configureOperator(const base::Json& scenario);

  // The environment kelvo runs with in the lab (needs the operator started).
  std::map<std::string, std::string> kelvoEnv() const;
  // The operator stand-in's scenario: the demo account with its keys and configs, the
  // relay configuration, the free-turn client (with its digest) and the routes script.
  base::Json scenario() const;
  // The WireGuard config the panel hands out for a key.
  std::string keyConfig(const LabKey& key) const;

  // `ip netns exec NS argv...` and `ip -n NS args...`.
  base::CommandResult in(const std::string& ns, std::vector<std::string> argv) const;
  base::CommandResult ip(const std::string& ns, std::vector<std::string> args) const;
  // A program kept running in a namespace until down().
  base::Result<Proc*> startIn(const std::string& ns, std::vector<std::string> argv,
                              std::optional<std::vector<std::string>> env = std::nullopt,
                              std::function<void(const std::string&)> echo = {});

  // `ip route get ADDR` in the Mac, e.g. "203.0.113.10 via 10.77.0.1 dev en0 src 10.77.0.2 uid 0".
  std::string routeGet(const std::string& addr) const;
  // What a teardown must give back: routes, addresses and DNS of the Mac.
  struct MacState {
    std::string routes4, routes6, addrs, resolv;
    bool operator==(const MacState&) const = default;
  };
  MacState macState() const;
  std::string resolvConf() const;
  // One ping from the Mac; true when answered within `seconds`.
  bool ping(const std::string& addr, int seconds) const;
  // The LAN gets another router: the router's LAN address becomes `gateway`, the Mac's
  // default route and the stand-in's idea of en0's router follow, the old one is gone.
  base::Result<void> changeGateway(const std::string& gateway);

  // Lines saying what the lab made, for people.
  std::string describe() const;
  // lab.json in the lab folder: names, addresses, the owner's pid and the kelvo environment.
  base::Result<void> writeInfo() const;

  std::string mac, router, server;  // namespace names
  std::string serverIf;             // the server's WireGuard interface
  std::string handIf;               // the name for a hand-configured client's interface
  std::string dir;                  // the lab folder (0700)
  std::string workDir;              // kelvo's working directory inside it (0700)
  std::string macnetState;          // the Mac's macOS tools state file
  std::string pathDir;              // the only folder on kelvo's search path
  std::string bridgeToken;
  PeerEngine engine;
  std::string serverPrivate, serverPublic;
  std::vector<LabKey> keys;  // the demo account's keys
  LabKey handKey;            // for a client configured by hand (not in the account)

 private:
  base::Result<void> build();
  base::Result<void> must(const std::string& ns, std::vector<std::string> args);
  base::Result<LabKey> makeKey(const std::string& name, const std::string& address);

  Options options_;
  bool up_ = false;
  std::string lanGateway_ = kGateway;  // the router's LAN address now
  std::vector<std::string> created_;  // namespaces
  std::vector<std::unique_ptr<Proc>> procs_;
  Proc* operator_ = nullptr;
  std::string operatorURL_;
  std::string freeturnSHA256_;
};

// Removes what labs of processes that have ended left behind: their namespaces (and the
// programs still running in them), /etc/netns folders, lab folders and WireGuard sockets.
// Returns the names removed.
std::vector<std::string> sweepStale();

// The real kelvo inside the lab's Mac namespace: started with the lab's environment,
// its bridge called over HTTP from inside the namespace, its events collected.
class Kelvo {
 public:
  struct Options {
    // kelvo's arguments; unset: --headless --listen 127.0.0.1:0 (empty: the window).
    std::optional<std::vector<std::string>> args;
    std::map<std::string, std::string> extraEnv;
    std::function<void(const std::string&)> echo;  // every output line, when set
  };
  Kelvo(Lab& lab, Options options);
  explicit Kelvo(Lab& lab) : Kelvo(lab, Options{}) {}
  ~Kelvo();
  Kelvo(const Kelvo&) = delete;
  Kelvo& operator=(const Kelvo&) = delete;

  // Waits for the bridge address; false when the program ended or did not serve.
  bool serving(base::Duration timeout = std::chrono::seconds(30));
  const std::string& baseURL() const { return baseURL_; }
  // POST /bridge/call: {"result": ...} or {"error": "..."}; a transport failure is an error.
  base::Result<base::Json> call(const std::string& method, const base::Json& args = base::Json::array(),
                                base::Duration timeout = std::chrono::seconds(120));
  // Every event received so far as {"event": name, "data": ...}.
  std::vector<base::Json> events();
  std::vector<base::Json> events(const std::string& name);
  // Waits for `text` in the program's output.
  bool waitOutput(const std::string& text, base::Duration timeout);
  std::string output();
  bool running();
  pid_t pid() const;
  bool signal(int sig);
  // Ends the program at once (SIGKILL), as a forced quit would.
  void kill();

 private:
  void readEvents();

  Lab& lab_;
  std::unique_ptr<Proc> proc_;
  std::string baseURL_;
  std::mutex mu_;
  std::vector<base::Json> events_;
  std::string eventText_;
  std::atomic<bool> stopEvents_{false};
  std::thread eventThread_;
};

// Sends `size` pseudo-random bytes from the Mac to the lab's TCP sink at addr:port and
// checks the sink got exactly them. The figures of the transfer.
struct Transfer {
  std::size_t bytes = 0;
  double seconds = 0;
};
base::Result<Transfer> tcpTransfer(const Lab& lab, const std::string& addr, std::size_t size,
                                   int port = kSinkPort);

// The sink itself (kelvo-lab sink PORT): every connection is read to its end and
// answered "<bytes> <sha256>\n". Runs until killed.
int runSink(int port);

}  // namespace lab
