#include "lab/forward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <iterator>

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

base::Result<std::unique_ptr<Forwarder>> Forwarder::listen(int port) {
  std::unique_ptr<Forwarder> f(new Forwarder());
  f->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (f->listenFd_ < 0) return base::fail(base::sysError("socket", "", errno));
  int one = 1;
  ::setsockopt(f->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (::bind(f->listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return base::fail(base::sysError("bind", "127.0.0.1:" + std::to_string(port), errno));
  }
  if (::listen(f->listenFd_, 32) != 0) return base::fail(base::sysError("listen", "", errno));
  socklen_t len = sizeof a;
  ::getsockname(f->listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  f->port_ = ntohs(a.sin_port);
  f->wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (f->wakeFd_ < 0) return base::fail(base::sysError("eventfd", "", errno));
  return f;
}

Forwarder::~Forwarder() {
  stop();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

base::Result<void> Forwarder::start(const std::string& ns) {
  if (acceptThread_.joinable()) return base::fail(base::Error("forwarder already started"));
  ns_ = ns;
  // The accept thread lives in the namespace: the sockets it and its workers create
  // land there, while the listener made here stays on the host's loopback.
  std::promise<base::Result<void>> entered;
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
  if (stopping_.exchange(true)) return;
  if (wakeFd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  // Callers are refused from now on, not left waiting in the backlog.
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
}

void Forwarder::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int pr = ::poll(p, 2, -1);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0 || (p[1].revents & POLLIN) || stopping_) return;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::vector<Worker> finished;
    {
      std::lock_guard lock(mu_);
      auto split = std::partition(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.done->load(); });
      std::move(split, workers_.end(), std::back_inserter(finished));
      workers_.erase(split, workers_.end());
      if (workers_.size() >= kMaxConnections) {
        ::close(client);
      } else {
        open_.push_back(client);
        auto done = std::make_shared<std::atomic<bool>>(false);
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
  auto forget = [this](int fd) {
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
    ::close(fd);
  };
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
    pollfd p[2] = {{open[0] ? fds[0] : -1, POLLIN, 0}, {open[1] ? fds[1] : -1, POLLIN, 0}};
    int pr = ::poll(p, 2, -1);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    bool failed = false;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open[i] = false;
        ::shutdown(fds[1 - i], SHUT_WR);
        if (n < 0) failed = true;
        continue;
      }
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(fds[1 - i], buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          failed = true;
          break;
        }
        off += w;
      }
    }
    if (failed || stopping_) break;
  }
  forget(upstream);
  forget(client);
}

}  // namespace lab
