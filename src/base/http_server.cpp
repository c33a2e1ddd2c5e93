/*
 * Serves HTTP/1.1 over IPv4. listen binds and starts an accept thread. acceptLoop hands each
 * socket to admit, which enforces the connection limit and starts one serve thread per connection.
 * serve runs each request in turn: it reads the head before its deadline, parses it, takes
 * admission from beginRequest, screens, reads the body, calls the handler and answers, then calls
 * endRequest. All of them share connections_ and its done, evicted, waiting and privileged flags
 * under mu_. Each thread holds a reference to its list node, so nodes must never move. stop ends
 * the accept thread first, then shuts down and joins every connection.
 */
#include "base/http_server.h"
#include "base/http_server_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "base/format.h"
#include "base/log.h"
#include "base/parse_int.h"
#include "base/strings.h"
#include "base/url.h"

namespace base {

namespace {

using namespace std::chrono_literals;

// How often a read that waits for its deadline looks at the clock again.
constexpr Duration kPollSlice = 200ms;
// After refusing a request whose body was not read, the rest of it is read and dropped for
// this long (or this much) before closing, so the client reads the answer instead of a reset.
constexpr Duration kLingerTime = 2s;
// 32 MiB at most is drained while lingering.
constexpr std::size_t kLingerBytes = 32 * 1024 * 1024;
// Pause before accepting again when descriptors or memory ran out.
constexpr Duration kAcceptBackoff = 100ms;

// Data means bytes were appended, End means the peer closed or the socket failed, and Late means
// the deadline passed.
enum class ReadStatus { Data, End, Late };

// Appends what arrives before the deadline on the clock.
ReadStatus readMore(int fd, std::string& buf, SteadyTime deadline) {
  for (;;) {
    SteadyTime now = clock().steadyNow();
    if (now >= deadline) return ReadStatus::Late;
    // Each poll waits at most one slice, rounded up to whole milliseconds and never under 1. With
    // 350 ms left it waits 200 ms; with 0.3 ms left it waits 1 ms rather than spinning at zero.
    auto slice = std::chrono::ceil<std::chrono::milliseconds>(std::min<Duration>(deadline - now, kPollSlice));
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(slice.count(), 1)));
    // An interrupted poll retries, and any other poll error ends the read.
    if (ready < 0 && errno != EINTR) return ReadStatus::End;
    if (ready <= 0) continue;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // recv returning 0 means the peer closed its side in order.
    if (n <= 0) return ReadStatus::End;
    buf.append(chunk, static_cast<std::size_t>(n));
    // Returns after one chunk, so the caller decides whether it has enough.
    return ReadStatus::Data;
  }
}

// Writes all of `data` before the deadline on the clock. The deadline holds for the whole
// answer, not for each step of progress: a reader that takes a byte at a time is still
// dropped when it passes.
bool sendBefore(int fd, std::string_view data, SteadyTime deadline) {
  while (!data.empty()) {
    SteadyTime now = clock().steadyNow();
    if (now >= deadline) return false;
    auto slice = std::chrono::ceil<std::chrono::milliseconds>(std::min<Duration>(deadline - now, kPollSlice));
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(slice.count(), 1)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE, and MSG_DONTWAIT leaves all waiting
    // to the poll slices.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    // A partial send advances the view, and the loop sends the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Codes not listed get the generic phrase "Status".
    default: return "Status";
  }
}

// A short plain answer after which the connection closes.
std::string closingAnswer(int status, std::string_view text) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(text);
}

// Sent without blocking by the accepting thread, which must not wait for any one client.
void turnAway(int fd, std::string_view text) {
  // A single attempt that is never retried if it would block; the descriptor is closed either way.
  std::string answer = closingAnswer(503, text);
  [[maybe_unused]] auto n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

// The writer handed to a streaming handler. Each write has its own sendTimeout deadline, and once
// a write fails, closed_ stays set and later writes return false at once.
class SocketStream final : public ResponseStream {
 public:
  SocketStream(int fd, Duration sendTimeout) : fd_(fd), sendTimeout_(sendTimeout) {}
  bool write(std::string_view chunk) override {
    if (closed_) return false;
    if (!sendBefore(fd_, chunk, clock().steadyNow() + sendTimeout_)) closed_ = true;
    return !closed_;
  }
  bool closed() const override {
    if (closed_) return true;
    // Probes without waiting: POLLRDHUP reports a peer that shut down its sending side.
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

 private:
  int fd_;
  Duration sendTimeout_;
  std::atomic<bool> closed_{false};
};

bool isTokenChar(char c) {
  // The tchar set of HTTP: letters, digits and these symbols.
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// Field values may hold tabs and bytes above ASCII, no other control characters.
bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // CR, LF, NUL and DEL are refused, so a value cannot split into extra header lines.
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Fields that must appear once: what the server frames the body by and what callers
// decide who may talk to them by.
bool isSingleton(std::string_view name) {
  // Repeats of these names are rejected instead of joined.
  return name == "host" || name == "content-length" || name == "origin" || name == "authorization";
}

}  // namespace

// Headers are stored under lowercase names, so the lookup lowercases too; a missing header gives
// an empty string.
std::string ServerRequest::header(const std::string& name) const {
  auto it = headers.find(toLowerASCII(name));
  return it == headers.end() ? "" : it->second;
}

bool ServerRequest::hasHeader(const std::string& name) const { return headers.contains(toLowerASCII(name)); }

// Takes the head without its final CRLFCRLF. Each of the checks below returns at the first problem
// as a "malformed request" error.
Result<ServerRequest> parseRequestHead(std::string_view head) {
  auto malformed = [](const std::string& what) { return fail(Error("malformed request: " + what)); };
  ServerRequest req;
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);

  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // The request line needs exactly two spaces. "GET  / HTTP/1.1", with a doubled space, has a
  // third space and is rejected.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return malformed("request line is not METHOD TARGET VERSION");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return malformed("invalid method");
  auto unsafeInTarget = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; };
  // Only targets starting with '/' are accepted. Spaces, controls and DEL anywhere in the target
  // are rejected.
  if (target.empty() || target[0] != '/' || std::any_of(target.begin(), target.end(), unsafeInTarget)) {
    return malformed("invalid target");
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return malformed("unsupported version");
  req.method = method;
  req.target = target;
  req.version = version;

  while (!rest.empty()) {
    eol = rest.find("\r\n");
    line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    // The head ends before the blank line, so an empty line inside it is a stray CRLF.
    if (line.empty()) return malformed("empty header line");
    if (line[0] == ' ' || line[0] == '\t') return malformed("folded header line");
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return malformed("invalid header line");
    std::string name = toLowerASCII(line.substr(0, colon));
    std::string_view value = trimBlanks(line.substr(colon + 1));
    if (!isFieldValue(value)) return malformed("control character in header " + name);
    // With Transfer-Encoding refused, Content-Length is the only body framing.
    if (name == "transfer-encoding") return malformed("Transfer-Encoding is not supported");
    auto [it, added] = req.headers.emplace(name, value);
    // Repeated ordinary fields are joined: "Accept: a" then "Accept: b" gives "a, b".
    if (!added) {
      if (isSingleton(name)) return malformed("duplicate " + name + " header");
      it->second += ", ";
      it->second += value;
    }
  }

  if (auto cl = req.headers.find("content-length"); cl != req.headers.end()) {
    const std::string& v = cl->second;
    // More than 15 characters is refused before parsing, which keeps the length under 10^15.
    auto length = v.size() > 15 ? std::nullopt : parseInt<std::size_t>(v);
    if (!length) return malformed("invalid Content-Length");
    req.contentLength = *length;
  }

  auto q = req.target.find('?');
  // The path is decoded from the text before '?'. Query pairs split on '&', empty pieces are
  // skipped, and a key with no '=' gets an empty value.
  req.path = percentDecode(std::string_view(req.target).substr(0, q), false);
  if (q != std::string::npos) {
    for (const auto& kv : split(std::string_view(req.target).substr(q + 1), "&")) {
      if (kv.empty()) continue;
      auto eq = kv.find('=');
      std::string k = percentDecode(std::string_view(kv).substr(0, eq), true);
      std::string v = eq == std::string::npos ? "" : percentDecode(std::string_view(kv).substr(eq + 1), true);
      req.query.emplace(std::move(k), std::move(v));
    }
  }
  return req;
}

// Sets only Content-Type; serve adds Content-Length and Connection.
ServerResponse ServerResponse::text(int status, std::string body, std::string contentType) {
  ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(contentType));
  return r;
}

ServerResponse ServerResponse::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

HttpServer::HttpServer(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {
  // At least one connection and one request per connection. Reserved slots are held within
  // 0..max-1, so a max of 1 forces 0 and unprivileged requests always have a slot.
  options_.maxConnections = std::max(options_.maxConnections, 1);
  options_.maxRequestsPerConnection = std::max(options_.maxRequestsPerConnection, 1);
  options_.reservedConnections = std::clamp(options_.reservedConnections, 0, options_.maxConnections - 1);
}

HttpServer::~HttpServer() { stop(); }

// Port 0 binds any free port, and getsockname then records the one given. wake_ and spareFd_ are
// ready before the accept thread starts, because the thread uses both.
Result<void> HttpServer::listen(const std::string& host, int port) {
  host_ = host;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return fail(Error("listen: invalid IPv4 address " + quote(host)));
  }
  auto wake = WakeEvent::make();
  if (!wake) return fail(wake.error());
  wake_ = std::move(*wake);
  listenFd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listenFd_) return fail(sysError("socket", "", errno));
  int one = 1;
  ::setsockopt(listenFd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_.get(), SOMAXCONN) != 0) {
    int e = errno;
    listenFd_.reset();
    return fail(sysError("listen tcp", host + ":" + std::to_string(port), e));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  spareFd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Started last, once every field the thread reads has been set.
  acceptThread_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
  return {};
}

std::string HttpServer::baseURL() const { return "http://" + host_ + ":" + std::to_string(port_); }

// Runs once, whatever the number of calls. The accept thread ends first so no connection joins the
// list. Shutting each socket makes that connection's blocked poll or recv return.
void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  if (acceptThread_.joinable()) {
    acceptThread_.request_stop();
    wake_.wake();
    acceptThread_.join();
  }
  listenFd_.reset();
  wake_ = WakeEvent();
  spareFd_.reset();
  std::list<Connection> all;
  {
    std::lock_guard lock(mu_);
    for (auto& c : connections_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
    // The serve threads are joined without holding mu_, because each one takes mu_ as its last
    // step.
    all.splice(all.end(), connections_);  // the nodes, and so the workers' references, stay put
  }
  for (auto& c : all) {
    if (c.thread.joinable()) c.thread.join();
  }
}

// Waits on both the listener and the wake event; any activity on the wake event means stop.
void HttpServer::acceptLoop(std::stop_token stop) {
  bool starved = false;
  while (!stop.stop_requested()) {
    pollfd p[2] = {{listenFd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;  // EINTR
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      starved = false;
      admit(fd);
      continue;
    }
    int e = errno;
    // Transient accept errors retry at once.
    if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
    // Logs once per run of failures; a later successful accept clears starved.
    if (!starved) {
      base::logf("http server: cannot accept connections: %s; dropping them until resources free up", std::strerror(e));
    }
    starved = true;
    // The waiting connection keeps the listener readable: take it with the spare
    // descriptor and let it go, instead of spinning on it.
    if ((e == EMFILE || e == ENFILE) && spareFd_) {
      // Freeing the spare descriptor lets accept4 take the waiting connection, which is closed at
      // once; the spare is then reopened.
      spareFd_.reset();
      UniqueFd dropped(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      dropped.reset();
      spareFd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    {
      std::lock_guard lock(mu_);
      // Reaping finished connections releases their threads and descriptors, which may end the
      // shortage.
      reapLocked();
    }
    clock().sleepFor(kAcceptBackoff, stop);
  }
}

// The caller holds mu_. serve sets done as its last step under mu_, so each join only waits for
// that thread to unwind.
void HttpServer::reapLocked() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done) {
      if (it->thread.joinable()) it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

// When active connections reach the limit, the oldest one waiting between requests is evicted by
// shutting down its socket. If none is waiting, the newcomer gets a 503 and is closed.
void HttpServer::admit(int fd) {
  std::unique_lock lock(mu_);
  reapLocked();
  int active = 0;
  Connection* longestWaiting = nullptr;
  for (auto& c : connections_) {
    if (c.done || c.evicted) continue;
    ++active;
    // The first waiting connection found is the oldest, because new ones are added with
    // emplace_back.
    if (c.waiting && longestWaiting == nullptr) longestWaiting = &c;  // the list is in arrival order
  }
  if (active >= options_.maxConnections) {
    if (longestWaiting == nullptr) {
      lock.unlock();
      turnAway(fd, "too many connections\n");
      return;
    }
    longestWaiting->evicted = true;
    if (longestWaiting->fd >= 0) ::shutdown(longestWaiting->fd, SHUT_RDWR);
  }
  // std::list keeps this node's address fixed while others are added or erased, so the &conn the
  // thread captures stays valid.
  auto& conn = connections_.emplace_back();
  conn.fd = fd;
  try {
    conn.thread = std::thread([this, &conn] { serve(conn); });
  } catch (const std::system_error& e) {
    // When no thread can start, the node is removed and the client gets a 503.
    connections_.pop_back();
    lock.unlock();
    turnAway(fd, "server busy\n");
    base::logf("http server: cannot start a connection thread: %s", e.what());
    clock().sleepFor(kAcceptBackoff, acceptThread_.get_stop_token());
  }
}

// A privileged request is served unless its connection was evicted. An unprivileged one is refused
// when the connections serving unprivileged requests fill the unreserved slots. With max 10 and 2
// reserved, eight such connections make the next one Busy.
HttpServer::Admission HttpServer::beginRequest(Connection& conn, bool privileged) {
  std::lock_guard lock(mu_);
  if (conn.evicted) return Admission::Evicted;
  if (!privileged && options_.reservedConnections > 0) {
    int serving = 0;
    for (const auto& c : connections_) serving += !c.done && !c.evicted && !c.waiting && !c.privileged;
    // The connection stays waiting, so a newer one may still take its place.
    if (serving >= options_.maxConnections - options_.reservedConnections) return Admission::Busy;
  }
  conn.waiting = false;
  conn.privileged = privileged;
  return Admission::Serve;
}

// Marks the connection idle again, so admit may evict it.
void HttpServer::endRequest(Connection& conn) {
  std::lock_guard lock(mu_);
  conn.waiting = true;
  conn.privileged = false;
}

namespace {

// Ends the sending side and reads what the client still sends, for a short while, so an
// answer given before its body was read is not lost to a reset.
void linger(int fd) {
  ::shutdown(fd, SHUT_WR);
  // After SHUT_WR sends the end of the answer, the client's remaining bytes are read and dropped
  // until 2 seconds, 32 MiB or the end of the stream.
  SteadyTime deadline = clock().steadyNow() + kLingerTime;
  std::string sink;
  std::size_t drained = 0;
  while (drained < kLingerBytes && readMore(fd, sink, deadline) == ReadStatus::Data) {
    // The sink is cleared each round, so memory stays at one chunk.
    drained += sink.size();
    sink.clear();
  }
}

// Writes the status line and the handler's headers; callers add the framing headers and the blank
// line.
std::string responseHead(const ServerResponse& resp) {
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
  for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
  return head;
}

}  // namespace

void HttpServer::serve(Connection& conn) {
  const int fd = conn.fd;
  // TCP_NODELAY keeps small heads and streamed chunks from waiting to be combined.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Each answer, whatever its parts, is written within its own deadline.
  SteadyTime sendDeadline;
  // The lambda reads sendDeadline by reference, so each startAnswer resets the deadline for every
  // later send.
  auto send = [&](std::string_view data) { return sendBefore(fd, data, sendDeadline); };
  auto startAnswer = [&] { sendDeadline = clock().steadyNow() + options_.sendTimeout; };

  std::string buf;
  int answered = 0;
  while (!stopping_) {
    // The head, within its deadline. Blank lines before a request are skipped.
    SteadyTime headDeadline = clock().steadyNow() + options_.headerTimeout;
    std::size_t headEnd = std::string::npos;
    int refusal = 0;
    for (;;) {
      std::size_t blank = 0;
      while (blank + 1 < buf.size() && buf[blank] == '\r' && buf[blank + 1] == '\n') blank += 2;
      buf.erase(0, blank);
      headEnd = buf.find("\r\n\r\n");
      if (headEnd != std::string::npos) break;
      if (buf.size() > options_.maxHeaderBytes) {
        refusal = 431;
        break;
      }
      auto got = readMore(fd, buf, headDeadline);
      if (got == ReadStatus::End) break;
      if (got == ReadStatus::Late) {
        // A timeout with an empty buffer is an idle connection and closes silently; a partly
        // received head gets a 408.
        if (!buf.empty()) refusal = 408;
        break;
      }
    }
    // A terminator found past the limit, which one large read can bring in, also gets a 431.
    if (headEnd == std::string::npos || headEnd > options_.maxHeaderBytes) {
      if (headEnd != std::string::npos) refusal = 431;
      // A refusal is sent only when admission allows; a Busy or evicted connection closes without
      // one.
      if (refusal != 0 && beginRequest(conn, false) == Admission::Serve) {
        startAnswer();
        (void)send(closingAnswer(refusal, refusal == 408 ? "request head too slow\n" : "request head too large\n"));
      }
      break;
    }

    auto parsed = parseRequestHead(std::string_view(buf).substr(0, headEnd));
    // The privileged callback sees only requests that parsed.
    bool privileged = parsed && options_.privileged && options_.privileged(*parsed);
    Admission admission = beginRequest(conn, privileged);
    if (admission == Admission::Evicted) break;  // gave way to a newer connection
    startAnswer();
    if (admission == Admission::Busy) {
      (void)send(closingAnswer(503, "server busy, try again later\n"));
      break;
    }
    if (!parsed) {
      (void)send(closingAnswer(400, parsed.error().message() + "\n"));
      endRequest(conn);
      // After a 400, lingering drains any body that follows, so the client reads the answer.
      linger(fd);
      break;
    }
    ServerRequest req = std::move(*parsed);
    // The +4 drops the terminator. What remains is the body, plus any pipelined request.
    buf.erase(0, headEnd + 4);

    // Refusals come before the body: a stranger's body is never read or held.
    std::optional<ServerResponse> early;
    if (options_.screen) early = options_.screen(req);
    if (!early && req.contentLength > options_.maxBodyBytes) {
      early = ServerResponse::text(413, "request body too large\n");
    }
    if (early) {
      // An early answer is always sent whole with Connection: close, never streamed.
      early->stream = nullptr;
      std::string head = responseHead(*early) + "Content-Length: " + std::to_string(early->body.size()) +
                         "\r\nConnection: close\r\n\r\n";
      // HEAD gets the head only, with the Content-Length its body would have.
      if (send(head) && req.method != "HEAD") (void)send(early->body);
      endRequest(conn);
      // Lingers only when part of the body is still unread.
      if (buf.size() < req.contentLength) linger(fd);
      break;
    }

    // Sends 100 Continue only when the body has not yet arrived and the client asked, in any
    // letter case.
    if (buf.size() < req.contentLength && equalFoldASCII(req.header("expect"), "100-continue")) {
      if (!send("HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    SteadyTime bodyDeadline = clock().steadyNow() + options_.bodyTimeout;
    ReadStatus got = ReadStatus::Data;
    while (buf.size() < req.contentLength && (got = readMore(fd, buf, bodyDeadline)) == ReadStatus::Data) {
    }
    if (buf.size() < req.contentLength) {
      // A body that timed out gets a 408; a peer that closed gets nothing.
      if (got == ReadStatus::Late) {
        startAnswer();
        (void)send(closingAnswer(408, "request body too slow\n"));
      }
      break;
    }
    // Takes exactly contentLength bytes; anything after stays in buf for the next request.
    req.body = buf.substr(0, req.contentLength);
    buf.erase(0, req.contentLength);

    ServerResponse resp;
    try {
      resp = handler_(req);
    } catch (const std::exception& e) {
      base::logf("http server: %s %s failed: %s", req.method, req.path, e.what());
      // A thrown exception is logged and answered with a 500.
      resp = ServerResponse::text(500, "internal error\n");
    }
    startAnswer();  // the handler's own time does not count against the answer
    std::string head = responseHead(resp);
    // A streamed body has no Content-Length and ends when the connection closes, so serving stops
    // after the stream.
    if (resp.stream) {
      head += "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";
      if (!send(head)) break;
      SocketStream stream(fd, options_.sendTimeout);
      try {
        resp.stream(stream);
      } catch (const std::exception& e) {
        base::logf("http server: %s %s stream failed: %s", req.method, req.path, e.what());
      }
      break;
    }
    // The connection closes after its last allowed request, when the client sends "close", or for
    // HTTP/1.0 without "keep-alive". With maxRequestsPerConnection at 1, every answer carries
    // Connection: close.
    bool last = ++answered >= options_.maxRequestsPerConnection;
    bool close = last || toLowerASCII(req.header("connection")) == "close" ||
                 (req.version == "HTTP/1.0" && toLowerASCII(req.header("connection")) != "keep-alive");
    head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    if (!send(head) || (req.method != "HEAD" && !send(resp.body)) || close) break;
    // Reached only after a full answer on a connection kept open.
    endRequest(conn);
  }
  ::shutdown(fd, SHUT_RDWR);
  // The descriptor is closed and done set under mu_. So admit and stop never shut down a
  // descriptor number that was closed and reused, and they skip entries marked done or with fd -1.
  std::lock_guard lock(mu_);
  ::close(fd);
  conn.fd = -1;
  conn.done = true;
}

}  // namespace base
