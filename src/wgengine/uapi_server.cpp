/*
 * Serves configuration requests over a Unix stream socket. listen binds the socket with owner-only
 * permissions and starts one thread that accepts and serves connections one at a time. serve
 * splits each connection's bytes into requests ended by a blank line, and answerUapi hands get and
 * set to the device and formats the errno reply. Only root or the process's own user is served,
 * and stop wakes and joins the thread, then removes the socket file.
 */
#include "wgengine/uapi_server.h"
#include "wgengine/uapi_server_internal.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"
#include "wgengine/device.h"

namespace wgengine {

namespace {

// A set request may list many peers, but not without end.
constexpr std::size_t kMaxRequest = 16 << 20;

}  // namespace

bool peerMayConfigure(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // A peer whose credentials cannot be read is nobody we know.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  // Only root or this process's effective user may configure; any other connection is closed
  // without a reply.
  return cred.uid == 0 || cred.uid == ::geteuid();
}

std::string answerUapi(Device& device, std::string_view request) {
  if (request == "get=1" || base::hasPrefix(request, "get=1\n")) {
    auto state = device.ipcGet();
    if (!state) return base::sprintf("errno=%d\n\n", uapiErrno(state.error()));
    return *state + "errno=0\n\n";
  }
  if (request == "set=1" || base::hasPrefix(request, "set=1\n")) {
    // Strips the 6-byte "set=1\n" prefix; a bare "set=1" passes an empty body.
    auto r = device.ipcSet(request.size() > 6 ? request.substr(6) : std::string_view());
    return base::sprintf("errno=%d\n\n", r ? 0 : uapiErrno(r.error()));
  }
  // Any other request gets EINVAL.
  return base::sprintf("errno=%d\n\n", EINVAL);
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
  // With umask 0177, bind creates the socket file as mode 0600, owner only; the old mask is
  // restored straight after.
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
  // The wake event lets the poll in acceptLoop see the stop request. If a connection is being
  // served, the join waits until serve returns.
  wake_.wake();
  if (thread_.joinable()) thread_.join();
  listenFd_.reset();
  wake_ = base::WakeEvent();
  ::unlink(path_.c_str());
}

void UapiServer::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    // With no timeout, only a connection or the wake event ends the wait.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stop.stop_requested()) return;
    if (!(fds[0].revents & POLLIN)) continue;
    base::UniqueFd conn(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn || !peerMayConfigure(conn.get())) continue;
    // The 5-second receive timeout ends serve for a client that goes silent, so it cannot hold the
    // only serving thread for good.
    timeval tv{5, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    serve(conn.get());
  }
}

// One connection may carry several requests, each ended by an empty line.
void UapiServer::serve(int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    std::size_t end;
    while ((end = buffer.find("\n\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        wipe(buffer.data(), buffer.size());
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      wipe(chunk, static_cast<std::size_t>(n));
      // A client that sends more than 16 MiB without a blank line gets E2BIG and is dropped.
      if (buffer.size() > kMaxRequest) {
        wipe(buffer.data(), buffer.size());
        (void)base::writeAll(fd, base::sprintf("errno=%d\n\n", E2BIG));
        return;
      }
    }
    std::string request = buffer.substr(0, end);
    // Bytes after the blank line stay in the buffer as the start of the next request.
    buffer.erase(0, end + 2);
    std::string reply = answerUapi(device_, request);
    // Requests and replies may hold keys, so each buffer is wiped as soon as it has been used.
    wipe(request.data(), request.size());
    bool ok = base::writeAll(fd, reply).has_value();
    wipe(reply.data(), reply.size());
    if (!ok) return;
  }
}

}  // namespace wgengine
