#include "wgengine/uapi_server.h"
#include "wgengine/uapi_server_internal.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/clock.h"
#include "base/fd.h"
#include "base/scope_guard.h"
#include "base/files.h"
#include "base/strings.h"
#include "wgengine/device.h"

namespace wgengine {

namespace {

// A set request may list many peers, but not without end.
constexpr std::size_t kMaxRequest = 16 << 20;
// Room for a request of a few peers before the buffer grows.
constexpr std::size_t kRequestReserve = 64 << 10;
// A client has this long to send each request and to take its reply: a trickle holds
// the socket no longer, and one that stops reading cannot block the server for good.
constexpr base::Duration kRequestDeadline = std::chrono::seconds(10);
// Deadlines are read from the clock at least this often while a socket waits.
constexpr base::Duration kDeadlineCheck = std::chrono::milliseconds(100);

}  // namespace

bool peerMayConfigure(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // A peer whose credentials cannot be read is nobody we know.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == 0 || cred.uid == ::geteuid();
}

SecretString answerUapi(Device& device, std::string_view request) {
  auto status = [](int code) {
    std::string text = base::sprintf("errno=%d\n\n", code);
    return SecretString(text.data(), text.size());
  };
  if (request == "get=1" || base::hasPrefix(request, "get=1\n")) {
    auto state = device.ipcGet();
    if (!state) return status(uapiErrno(state.error()));
    constexpr std::string_view kDone = "errno=0\n\n";
    SecretString reply;
    reply.reserve(state->size() + kDone.size());
    reply.append(*state).append(kDone);
    wipe(state->data(), state->size());
    return reply;
  }
  if (request == "set=1" || base::hasPrefix(request, "set=1\n")) {
    auto r = device.ipcSet(request.size() > 6 ? request.substr(6) : std::string_view());
    return status(r ? 0 : uapiErrno(r.error()));
  }
  return status(EINVAL);
}

base::Result<void> UapiServer::listen(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return base::failf("socket path %q too long", path);
  if (auto r = base::mkdirAll(base::dirName(path), 0755); !r) return base::fail(r.error());
  auto wake = base::WakeEvent::make();
  if (!wake) return base::fail(wake.error());
  ::unlink(path.c_str());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::fail(base::sysError("socket", path, errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  mode_t old = ::umask(0177);
  int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc < 0 || ::listen(fd.get(), 16) < 0) return base::fail(base::sysError("listen", path, errno));
  path_ = path;
  listenFd_ = std::move(fd);
  wake_ = std::move(*wake);
  thread_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  return {};
}

void UapiServer::stop() {
  if (!listenFd_) return;
  thread_.request_stop();
  wake_.wake();
  if (thread_.joinable()) thread_.join();
  listenFd_.reset();
  wake_ = base::WakeEvent();
  ::unlink(path_.c_str());
}

void UapiServer::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stop.stop_requested()) return;
    if (!(fds[0].revents & POLLIN)) continue;
    base::UniqueFd conn(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn || !peerMayConfigure(conn.get())) continue;
    serve(conn.get(), stop);
  }
}

// Waits until fd is ready for `events`; false once the deadline passed or the server
// stops.
bool UapiServer::waitReady(int fd, short events, base::SteadyTime deadline, std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested()) return false;
    base::Duration left = deadline - base::clock().steadyNow();
    if (left <= base::Duration::zero()) return false;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(left, kDeadlineCheck));
    pollfd fds[2] = {{fd, events, 0}, {wake_.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(wait.count()));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && (fds[1].revents & POLLIN)) return false;
    if (n > 0 && fds[0].revents != 0) return true;
  }
}

bool UapiServer::sendAll(int fd, std::string_view text, base::SteadyTime deadline, std::stop_token stop) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!waitReady(fd, POLLOUT, deadline, stop)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// One connection may carry several requests, each ended by an empty line. Requests and
// replies hold keys: they live in wiping buffers.
void UapiServer::serve(int fd, std::stop_token stop) {
  SecretString buffer;
  buffer.reserve(kRequestReserve);
  char chunk[4096];
  base::ScopeGuard wipeChunk([&] { wipe(chunk, sizeof chunk); });
  for (;;) {
    base::SteadyTime deadline = base::clock().steadyNow() + kRequestDeadline;
    std::size_t end;
    while ((end = buffer.find("\n\n")) == SecretString::npos) {
      if (!waitReady(fd, POLLIN, deadline, stop)) return;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      if (buffer.size() > kMaxRequest) {
        (void)sendAll(fd, base::sprintf("errno=%d\n\n", E2BIG), deadline, stop);
        return;
      }
    }
    SecretString reply = answerUapi(device_, std::string_view(buffer).substr(0, end));
    buffer.erase(0, end + 2);
    if (!sendAll(fd, reply, deadline, stop)) return;
  }
}

}  // namespace wgengine
