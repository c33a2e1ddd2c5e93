// The listener probes: whether the relay's UDP address is taken, and whether a datagram
// reaches it.
#include "freeturn/manager.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/clock.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/strings.h"

namespace freeturn {

namespace {

using namespace std::chrono_literals;

// The send timeout of the probe datagram.
constexpr base::Duration kProbeDeadline = 500ms;
constexpr base::Duration kUnbindSettle = 5ms;

// Host and port of "host:port", "[v6]:port" or ":port"; nullopt without a port.
struct HostPort {
  std::string host, port;
};
// "[::1]:9000" gives "::1" and "9000"; ":9000" gives an empty host; text without a colon gives
// nullopt. The port is not checked here.
std::optional<HostPort> splitHostPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{host, std::string(addr.substr(colon + 1))};
}

// Frees the getaddrinfo list on every return path.
struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) freeaddrinfo(list);
  }
};

base::Result<void> resolveUDP(std::string_view address, bool passive, AddrInfo& out) {
  auto hp = splitHostPort(address);
  if (!hp) return base::failf("address %s: missing port in address", address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  // An empty host with AI_PASSIVE resolves to the wildcard address for binding. For sending, an
  // empty host becomes 127.0.0.1. Callers use only the first result.
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  if (!host && !passive) host = "127.0.0.1";
  int rc = ::getaddrinfo(host, hp->port.c_str(), &hints, &out.list);
  if (rc != 0 || !out.list) return base::failf("lookup %s: %s", address, ::gai_strerror(rc));
  return {};
}

}  // namespace

// Binding is the test: a failed bind means something already holds the address, so the answer is
// true; a successful bind closes the socket and answers false.
bool udpListenBound(std::string_view address) {
  std::string addr = base::trimSpace(address);
  if (addr.empty()) return false;
  AddrInfo ai;
  if (!resolveUDP(addr, true, ai)) return true;
  base::UniqueFd fd(::socket(ai.list->ai_family, ai.list->ai_socktype | SOCK_CLOEXEC, ai.list->ai_protocol));
  if (!fd) return true;
  if (::bind(fd.get(), ai.list->ai_addr, ai.list->ai_addrlen) != 0) return true;
  fd.reset();
  // Lets the port go before the caller (or the client) binds it.
  base::clock().sleepFor(kUnbindSettle);
  return false;
}

// A connected UDP socket sends one zero byte. Success shows only that the datagram was accepted
// for sending, since UDP reports no delivery.
base::Result<void> probeUDPListen(std::string_view address) {
  std::string addr = base::trimSpace(address);
  if (addr.empty()) return base::fail(base::Error("empty listen address"));
  AddrInfo ai;
  if (auto r = resolveUDP(addr, false, ai); !r) return r;
  base::UniqueFd fd(::socket(ai.list->ai_family, ai.list->ai_socktype | SOCK_CLOEXEC, ai.list->ai_protocol));
  if (!fd) return base::failf("dial udp %s: %s", addr, base::errnoText(errno));
  if (::connect(fd.get(), ai.list->ai_addr, ai.list->ai_addrlen) != 0) {
    return base::failf("dial udp %s: %s", addr, base::errnoText(errno));
  }
  timeval tv{};
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(kProbeDeadline).count();
  // 500 ms is 500000 µs, so tv_sec is 0 and tv_usec is 500000.
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const char zero = 0;
  if (::send(fd.get(), &zero, 1, MSG_NOSIGNAL) != 1) return base::failf("write udp %s: %s", addr, base::errnoText(errno));
  return {};
}
}  // namespace freeturn
