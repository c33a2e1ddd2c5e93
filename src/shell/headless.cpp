// The headless shell: the front end in any browser on this machine, the bridge over HTTP
// on loopback. Who may talk to it: only pages of its own origin (Host and Origin are
// checked, which defeats DNS rebinding and cross-site requests) that know the per-run
// token. The static files hold no secret and are served without the token; every
// /bridge/* endpoint requires it. Every local user can connect, so the checks run on the
// request's head before its body is read, and connections, bodies, streams and their
// lifetimes are bounded.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/env.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/parse_int.h"
#include "base/strings.h"
#include "shell/bridge.h"
#include "shell/shell.h"

namespace shell {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxQueuedEvents = 1024;  // per stream; a reader this far behind is dropped
// A bridge call is a method name and a few small arguments.
constexpr std::size_t kMaxCallBody = 1024 * 1024;
constexpr int kMaxConnections = 64;
// Each page holds one; more come only from reloads, whose old streams have gone.
constexpr std::size_t kMaxStreams = 16;
// Connections only requests with the token may take: room for every event stream and the
// page's calls in flight, however many connections strangers keep busy.
constexpr int kReservedForToken = static_cast<int>(kMaxStreams) + 8;
// Requests answered on one connection; a browser opens another, a pile of pipelined
// requests buys no more than this.
constexpr int kMaxRequestsPerConnection = 100;
// Keeps proxies and the browser from timing an idle stream out, and finds a page that has
// gone without waiting for the next event.
constexpr base::Duration kKeepAliveEvery = 15s;
// 22 characters of the 66 the token may use carry more than 128 bits.
constexpr std::size_t kMinTokenLength = 22;

// Where the signal handler wakes the run loop (a WakeEvent's writeFd()), or -1.
std::atomic<int> signalWakeFd{-1};

void onSignal(int) { base::WakeEvent::wakeThrough(signalWakeFd.load()); }

// The application's entry function owns SIGINT and SIGTERM when it has installed a
// handler or blocked them for a signal-waiting thread; then the shell leaves them alone.
bool signalOwnedElsewhere(int sig) {
  struct sigaction current {};
  ::sigaction(sig, nullptr, &current);
  if (current.sa_handler != SIG_DFL) return true;
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

struct Subscriber {
  base::ResponseStream* out = nullptr;
  std::deque<std::string> queue;
  bool dropped = false;
};

class HeadlessContext final : public Context {
 public:
  explicit HeadlessContext(const base::WakeEvent& wake) : wake_(&wake) {}

  void emit(const std::string& event, const base::Json& data) override {
    std::string line = "data: " + base::marshal(base::Json{{"event", event}, {"data", data}}) + "\n\n";
    std::lock_guard lock(mu_);
    for (auto& s : subscribers_) {
      if (s.queue.size() >= kMaxQueuedEvents) {
        s.dropped = true;
        continue;
      }
      s.queue.push_back(line);
    }
    cv_.notify_all();
  }

  void quit() override {
    std::lock_guard lock(wakeMu_);
    quitRequested_ = true;
    if (wake_) wake_->wake();
  }

  // Before the wake-up closes: a late quit() must not write to its descriptor, which
  // may by then belong to another file.
  void detachWake() {
    std::lock_guard lock(wakeMu_);
    wake_ = nullptr;
  }

  bool quitRequested() const { return quitRequested_; }

  // Serves one event stream until the client goes, the reader falls too far behind or
  // the shell stops.
  void stream(base::ResponseStream& out) {
    std::unique_lock lock(mu_);
    if (closing_) return;
    if (liveStreamsLocked() >= kMaxStreams) {
      // Streams whose page has gone make room now rather than at their next keep-alive.
      for (auto& s : subscribers_) {
        if (!s.dropped && s.out->closed()) s.dropped = true;
      }
      cv_.notify_all();
      if (liveStreamsLocked() >= kMaxStreams) {
        lock.unlock();
        out.write("retry: 10000\n: too many event streams\n\n");  // the page tries again later
        return;
      }
    }
    auto self = subscribers_.emplace(subscribers_.end());
    self->out = &out;
    lock.unlock();
    std::jthread keepAlive;
    try {
      keepAlive = std::jthread([this, self](std::stop_token stop) {
        while (base::clock().sleepFor(kKeepAliveEvery, stop)) {
          std::lock_guard guard(mu_);
          if (self->queue.empty()) self->queue.emplace_back(": keep-alive\n\n");
          cv_.notify_all();
        }
      });
    } catch (const std::system_error& e) {
      base::logf("shell: event stream without keep-alive: %s", e.what());  // a gone page shows at the next event
    }
    bool alive = out.write(": connected\n\n");
    lock.lock();
    while (alive) {
      cv_.wait(lock, [&] { return closing_ || self->dropped || !self->queue.empty(); });
      if (closing_ || self->dropped) break;
      std::deque<std::string> batch;
      batch.swap(self->queue);
      lock.unlock();
      for (const auto& line : batch) {
        if (out.closed() || !out.write(line)) {
          alive = false;
          break;
        }
      }
      lock.lock();
    }
    self->dropped = true;  // no longer counted while the keep-alive ends
    lock.unlock();
    if (keepAlive.joinable()) {
      keepAlive.request_stop();
      keepAlive.join();
    }
    lock.lock();
    subscribers_.erase(self);
  }

  void close() {
    std::lock_guard lock(mu_);
    closing_ = true;
    cv_.notify_all();
  }

 private:
  std::size_t liveStreamsLocked() const {
    return static_cast<std::size_t>(
        std::count_if(subscribers_.begin(), subscribers_.end(), [](const Subscriber& s) { return !s.dropped; }));
  }

  std::mutex wakeMu_;
  const base::WakeEvent* wake_;
  std::atomic<bool> quitRequested_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Subscriber> subscribers_;
  bool closing_ = false;
};

base::Result<std::string> bridgeToken(const HeadlessOptions& options) {
  std::string token = options.token;
  std::string source = "the bridge token";
  if (token.empty()) {
    token = base::getenv("KELVO_BRIDGE_TOKEN");
    source = "KELVO_BRIDGE_TOKEN";
  }
  if (token.empty()) {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    return base::hexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  }
  // The token travels in a URL fragment and a header: keep it to characters that need
  // no escaping in either.
  for (char c : token) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != '~') {
      return base::fail(base::Error("headless bridge: the bridge token may hold only letters, digits and - _ . ~"));
    }
  }
  // Any local user may guess at the token; a short one falls to that.
  if (token.size() < kMinTokenLength) {
    return base::fail(base::errorf("headless bridge: %s is too short: the bridge token needs at least %d characters",
                                   source, kMinTokenLength));
  }
  return token;
}

// Constant time in the token's content and length: both sides are hashed first.
bool tokenMatches(const std::string& given, const std::string& expected) {
  unsigned char a[crypto_generichash_BYTES], b[crypto_generichash_BYTES];
  crypto_generichash(a, sizeof a, reinterpret_cast<const unsigned char*>(given.data()), given.size(), nullptr, 0);
  crypto_generichash(b, sizeof b, reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), nullptr, 0);
  return sodium_memcmp(a, b, sizeof a) == 0;
}

base::ServerResponse jsonReply(int status, const base::Json& body) {
  auto r = base::ServerResponse::json(status, base::marshal(body));
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

base::ServerResponse refuse(int status, const std::string& text) { return jsonReply(status, base::Json{{"error", text}}); }

class Bridge {
 public:
  Bridge(std::string token, const Dispatcher& dispatcher, const std::vector<Asset>& assets, HeadlessContext& ctx)
      : token_(std::move(token)), dispatcher_(dispatcher), assets_(assets), ctx_(ctx) {
    script_ = bridgeScript(dispatcher.names(), {.transport = Transport::Http});
  }

  void setPort(int port) {
    std::string p = std::to_string(port);
    hosts_ = {"127.0.0.1:" + p, "localhost:" + p};
  }

  // Who may ask, decided on the request's head alone, before any body is read.
  std::optional<base::ServerResponse> screen(const base::ServerRequest& req) const {
    if (!ownHost(req.header("host"))) return refuse(403, "request for a foreign host refused");
    if (req.hasHeader("origin")) {
      std::string origin = req.header("origin");
      if (origin.empty()) return refuse(400, "empty Origin header");
      if (!ownOrigin(origin)) return refuse(403, "request from a foreign origin refused");
    }
    if (base::hasPrefix(req.path, "/bridge/") && !authorized(req, req.path == "/bridge/events")) {
      auto r = refuse(401, "missing or wrong bridge token");
      r.headers.emplace_back("WWW-Authenticate", "Bearer");
      return r;
    }
    // Only a call has a body: nobody else gets to hold a connection while sending one.
    if (req.contentLength > 0 && req.path != "/bridge/call") return refuse(413, "request body not accepted here");
    return std::nullopt;
  }

  // Requests that may take the connections kept for the page.
  bool carriesToken(const base::ServerRequest& req) const { return authorized(req, req.path == "/bridge/events"); }

  base::ServerResponse handle(const base::ServerRequest& req) {
    if (auto refused = screen(req)) return std::move(*refused);
    if (base::hasPrefix(req.path, "/bridge/")) return bridge(req);
    if (req.method != "GET" && req.method != "HEAD") return refuse(405, "method not allowed");
    if (req.path == "/kelvo-bridge.js") return file("text/javascript; charset=utf-8", script_);
    const Asset* asset = findAsset(assets_, req.path);
    if (asset == nullptr) return base::ServerResponse::text(404, "404 page not found\n");
    return file(asset->contentType, std::string(asset->data));
  }

 private:
  bool ownHost(const std::string& host) const {
    for (const auto& h : hosts_) {
      if (base::equalFoldASCII(host, h)) return true;
    }
    return false;
  }
  bool ownOrigin(const std::string& origin) const {
    for (const auto& h : hosts_) {
      if (base::equalFoldASCII(origin, "http://" + h)) return true;
    }
    return false;
  }

  bool authorized(const base::ServerRequest& req, bool queryTokenAllowed) const {
    std::string auth = req.header("authorization");
    if (auth.size() > 7 && base::equalFoldASCII(auth.substr(0, 7), "Bearer ")) {
      return tokenMatches(base::trimSpace(auth.substr(7)), token_);
    }
    if (queryTokenAllowed) {
      auto it = req.query.find("token");
      if (it != req.query.end()) return tokenMatches(it->second, token_);
    }
    return false;
  }

  // Called with requests that passed screen().
  base::ServerResponse bridge(const base::ServerRequest& req) {
    if (req.path == "/bridge/events") {
      if (req.method != "GET") return refuse(405, "method not allowed");
      base::ServerResponse r;
      r.headers.emplace_back("Content-Type", "text/event-stream");
      r.stream = [this](base::ResponseStream& out) { ctx_.stream(out); };
      return r;
    }
    if (req.path == "/bridge/call") {
      if (req.method != "POST") return refuse(405, "method not allowed");
      auto reply = dispatcher_.call(req.body);
      return jsonReply(reply.status, reply.body);
    }
    return refuse(404, "no such bridge endpoint " + base::quote(req.path));
  }

  static base::ServerResponse file(const std::string& contentType, std::string body) {
    auto r = base::ServerResponse::text(200, std::move(body), contentType);
    r.headers.emplace_back("Cache-Control", "no-cache");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("X-Frame-Options", "DENY");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    r.headers.emplace_back("Content-Security-Policy", contentSecurityPolicy(Transport::Http));
    return r;
  }

  std::string token_;
  const Dispatcher& dispatcher_;
  const std::vector<Asset>& assets_;
  HeadlessContext& ctx_;
  std::string script_;
  std::vector<std::string> hosts_;
};

base::Result<int> loopbackPort(const std::string& listen) {
  auto colon = listen.rfind(':');
  std::string host = colon == std::string::npos ? listen : listen.substr(0, colon);
  if (host == "[::1]") {
    return base::fail(base::Error("headless bridge: listen address " + base::quote(listen) +
                                  ": IPv6 is not supported; use 127.0.0.1:PORT"));
  }
  if (host != "127.0.0.1") {
    return base::fail(base::Error("headless bridge: listen address " + base::quote(listen) +
                                  " is not loopback; use 127.0.0.1:PORT"));
  }
  std::string port = listen.substr(colon + 1);
  auto n = base::parseInt<std::uint16_t>(port);
  if (!n) return base::fail(base::Error("headless bridge: listen address " + base::quote(listen) + ": invalid port"));
  return static_cast<int>(*n);
}

// Installs the shell's own SIGINT/SIGTERM handling for the run, unless the application
// owns the signals; restores what was there on destruction.
class SignalGuard {
 public:
  explicit SignalGuard(const base::WakeEvent& signals) {
    if (signalOwnedElsewhere(SIGINT) || signalOwnedElsewhere(SIGTERM)) return;
    int expected = -1;
    if (!signalWakeFd.compare_exchange_strong(expected, signals.writeFd())) return;  // another run owns it
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    active_ = true;
  }
  ~SignalGuard() {
    if (!active_) return;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    signalWakeFd = -1;
  }

 private:
  bool active_ = false;
  struct sigaction oldInt_ {}, oldTerm_ {};
};

}  // namespace

base::Result<void> runHeadless(const HeadlessOptions& options, const std::vector<Binding>& bindings,
                               const Hooks& hooks, const std::vector<Asset>& assets) {
  auto port = loopbackPort(options.listen);
  if (!port) return base::fail(port.error());
  auto dispatcher = Dispatcher::make(bindings);
  if (!dispatcher) return base::fail(base::errorf("headless bridge: %w", dispatcher.error()));
  if (sodium_init() < 0) return base::fail(base::Error("headless bridge: libsodium failed to initialise"));
  auto token = bridgeToken(options);
  if (!token) return base::fail(token.error());

  auto wake = base::WakeEvent::make();
  auto signals = base::WakeEvent::make();
  if (!wake) return base::fail(base::errorf("headless bridge: %w", wake.error()));
  if (!signals) return base::fail(base::errorf("headless bridge: %w", signals.error()));
  HeadlessContext ctx(*wake);
  Bridge bridge(*token, *dispatcher, assets, ctx);
  base::HttpServer server([&bridge](const base::ServerRequest& req) { return bridge.handle(req); },
                         {.maxBodyBytes = kMaxCallBody,
                          .maxConnections = kMaxConnections,
                          .headerTimeout = 10s,
                          .bodyTimeout = 10s,
                          .sendTimeout = 10s,
                          .maxRequestsPerConnection = kMaxRequestsPerConnection,
                          .reservedConnections = kReservedForToken,
                          .privileged = [&bridge](const base::ServerRequest& req) { return bridge.carriesToken(req); },
                          .screen = [&bridge](const base::ServerRequest& req) { return bridge.screen(req); }});
  if (auto r = server.listen("127.0.0.1", *port); !r) return base::fail(base::errorf("headless bridge: %w", r.error()));
  bridge.setPort(server.port());

  std::string url = server.baseURL() + "/#token=" + *token;
  std::fprintf(stdout, "%s\n", url.c_str());
  std::fflush(stdout);
  base::logf("shell: headless bridge on %s/ (open the address printed on standard output)", server.baseURL());

  SignalGuard signalGuard(*signals);
  if (hooks.startup) hooks.startup(ctx);

  bool watchStdin = options.quitOnStdinClose;
  while (!ctx.quitRequested()) {
    std::vector<pollfd> fds{{wake->fd(), POLLIN, 0}, {signals->fd(), POLLIN, 0}};
    if (watchStdin) fds.push_back({STDIN_FILENO, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
    std::string closeReason;
    if (fds[1].revents & POLLIN) {
      signals->drain();
      closeReason = "signal";
    }
    if (watchStdin && fds[2].revents != 0) {
      char buf[4096];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        watchStdin = false;
        closeReason = "standard input closed";
      }
    }
    if (closeReason.empty()) continue;
    // A close request, as when a window is closed: the application may refuse it.
    if (hooks.beforeClose && hooks.beforeClose(ctx)) {
      base::logf("shell: %s: the application keeps running", closeReason);
      continue;
    }
    base::logf("shell: %s: quitting", closeReason);
    break;
  }

  ctx.close();
  server.stop();  // waits for calls in flight
  if (hooks.shutdown) hooks.shutdown(ctx);
  ctx.detachWake();
  return {};
}

}  // namespace shell
