/*
 * Forwards TCP connections from a listener on the host's loopback to the same port on a
 * namespace's loopback. listen() binds in the caller's namespace. start() runs acceptLoop on a
 * thread that first enters the namespace, and each accepted client gets a worker thread running
 * carry(), so the worker's upstream socket is created inside the namespace. Every carried socket
 * is listed in open_ under mu_ so stop() can shut them down. workers_ pairs each worker thread
 * with a done flag, so finished workers are joined later. stop() wakes the accept loop first and
 * then ends the workers.
 */
#include "lab/forward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <iterator>

#include "base/fd.h"
#include "lab/lab.h"

namespace lab {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

// With port 0 the kernel picks a free port. getsockname then reads the port actually bound into
// port_, which carry() also dials inside the namespace.
base::Result<std::unique_ptr<Forwarder>> Forwarder::listen(int port) {
  std::unique_ptr<Forwarder> f(new Forwarder());
  f->listenFd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!f->listenFd_) return base::fail(base::sysError("socket", "", errno));
  // SO_REUSEADDR lets a port that an earlier run just released be bound again while its old
  // connections linger.
  int one = 1;
  ::setsockopt(f->listenFd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (::bind(f->listenFd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return base::fail(base::sysError("bind", "127.0.0.1:" + std::to_string(port), errno));
  }
  if (::listen(f->listenFd_.get(), 32) != 0) return base::fail(base::sysError("listen", "", errno));
  socklen_t len = sizeof a;
  ::getsockname(f->listenFd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  f->port_ = ntohs(a.sin_port);
  // The wake event is polled beside the listener so stop() can end acceptLoop's otherwise endless
  // poll.
  auto wake = base::WakeEvent::make();
  if (!wake) return base::fail(wake.error());
  f->wake_ = std::move(*wake);
  return f;
}

Forwarder::~Forwarder() { stop(); }

base::Result<void> Forwarder::start(const std::string& ns) {
  if (acceptThread_.joinable()) return base::fail(base::Error("forwarder already started"));
  ns_ = ns;
  // The accept thread lives in the namespace: the sockets it and its workers create
  // land there, while the listener made here stays on the host's loopback.
  std::promise<base::Result<void>> entered;
  // The promise carries enterNamespace's result back, so start() returns only once the thread is
  // in the namespace or has failed. On failure the thread returns without accepting and is joined
  // here.
  auto result = entered.get_future();
  acceptThread_ = std::thread([this, entered = std::move(entered)]() mutable {
    auto r = enterNamespace(ns_);
    bool ok = r.has_value();
    entered.set_value(std::move(r));
    if (ok) acceptLoop();
  });
  auto r = result.get();
  if (!r) acceptThread_.join();
  return r;
}

void Forwarder::stop() {
  // The exchange lets the body run once, whether stop() is called directly or from the destructor.
  if (stopping_.exchange(true)) return;
  wake_.wake();
  // The accept thread is joined before the listener is closed, because that thread polls and
  // accepts on it.
  if (acceptThread_.joinable()) acceptThread_.join();
  // Callers are refused from now on, not left waiting in the backlog.
  listenFd_.reset();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    // Shutting down each socket makes a worker's poll or recv return, so its carry() loop ends.
    // The workers are swapped out and joined only after the lock is dropped, because a finishing
    // worker needs mu_ in forget().
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
}

void Forwarder::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    int pr = ::poll(p, 2, -1);
    if (pr < 0 && errno == EINTR) continue;
    // The wake event or the stopping_ flag ends the loop. A poll error other than EINTR ends it
    // too.
    if (pr < 0 || (p[1].revents & POLLIN) || stopping_) return;
    int client = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::vector<Worker> finished;
    {
      std::lock_guard lock(mu_);
      // partition moves the workers still running to the front, and the finished ones after split
      // are moved out and joined outside the lock. The limit is counted after this pruning, so
      // with 64 workers still running a 65th client is closed at once.
      auto split = std::partition(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.done->load(); });
      std::move(split, workers_.end(), std::back_inserter(finished));
      workers_.erase(split, workers_.end());
      if (workers_.size() >= kMaxConnections) {
        ::close(client);
      } else {
        open_.push_back(client);
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The worker holds its own copy of the shared done flag, so the flag stays valid while
        // acceptLoop reads it, even after the thread ends.
        workers_.push_back(Worker{done, std::thread([this, client, done] {
                                    carry(client);
                                    done->store(true);
                                  })});
      }
    }
    for (auto& w : finished) w.thread.join();
  }
}

// Copies bytes both ways until both directions have ended; an end of one direction is
// passed on as a half close.
void Forwarder::carry(int client) {
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // in the namespace
  // forget removes the descriptor from open_ under the lock before closing it, so stop() never
  // shuts down a number that is already closed or reused.
  auto forget = [this](int fd) {
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
    ::close(fd);
  };
  // The upstream socket is listed before connect, so stop() shuts it down as well.
  if (upstream >= 0) {
    std::lock_guard lock(mu_);
    open_.push_back(upstream);
  }
  sockaddr_in a = loopback(port_);
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (upstream >= 0) forget(upstream);
    forget(client);
    return;
  }
  char buf[16384];
  int fds[2] = {client, upstream};
  bool open[2] = {true, true};  // reading side still open
  while (open[0] || open[1]) {
    // A side whose reading has ended gets fd -1, which poll ignores, so only the other direction
    // is waited on.
    pollfd p[2] = {{open[0] ? fds[0] : -1, POLLIN, 0}, {open[1] ? fds[1] : -1, POLLIN, 0}};
    int pr = ::poll(p, 2, -1);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    bool failed = false;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to recv, so a peer that ended or failed shows up as a result
      // of 0 or -1.
      if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // Suppose a client sends a request and half-closes. Its recv returns 0, upstream gets
      // SHUT_WR, and the upstream side is still read until it ends, so the whole reply still
      // reaches the client.
      if (n <= 0) {
        open[i] = false;
        ::shutdown(fds[1 - i], SHUT_WR);
        if (n < 0) failed = true;
        continue;
      }
      if (!base::writeAll(fds[1 - i], std::string_view(buf, static_cast<std::size_t>(n)))) failed = true;
    }
    // A failed write on either side, a recv error or stop() ends both directions at once.
    if (failed || stopping_) break;
  }
  forget(upstream);
  forget(client);
}

}  // namespace lab
