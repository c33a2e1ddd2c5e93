// A TCP transfer whose bytes are checked end to end: the sink on the server answers each
// connection with the count and SHA-256 of what it read, the source compares them with
// what it sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "lab/lab.h"

namespace lab {

namespace {

// Block size on both sides: the sink reads up to this much per recv, and the source generates,
// hashes and sends its stream in blocks of this size.
constexpr std::size_t kChunk = 64 << 10;
constexpr int kIOTimeoutSeconds = 60;

// A peer that stops sending or reading makes recv or send fail after 60 seconds instead of
// blocking for ever.
void setTimeouts(int fd) {
  timeval tv{.tv_sec = kIOTimeoutSeconds, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Finalises the state, so it must not be updated after this; the digest comes back as hex, the
// form both sides compare.
std::string digestHex(crypto_hash_sha256_state& st) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, out);
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

}  // namespace

// Serves connections one after another: each is read to end of stream and answered "COUNT HEX\n",
// or "error\n" if a receive failed; only an accept failure other than EINTR or ECONNABORTED
// returns.
int runSink(int port) {
  if (sodium_init() < 0) return 1;
  base::UniqueFd srv(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(srv.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zero address is INADDR_ANY, so the sink binds every address of its namespace.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (!srv || ::bind(srv.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(srv.get(), 8) != 0) {
    std::fprintf(stderr, "kelvo-lab sink: port %d: %s\n", port, std::strerror(errno));
    return 1;
  }
  std::printf("listening on port %d\n", port);
  std::fflush(stdout);
  std::vector<char> buf(kChunk);
  for (;;) {
    base::UniqueFd conn(::accept4(srv.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    int c = conn.get();
    setTimeouts(c);
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    std::size_t total = 0;
    bool whole = true;
    // Zero bytes is the client's half-close and ends the count; a timeout or other error also ends
    // it but makes the reply "error".
    for (;;) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) whole = false;
      if (n <= 0) break;
      crypto_hash_sha256_update(&st, reinterpret_cast<unsigned char*>(buf.data()), static_cast<std::size_t>(n));
      total += static_cast<std::size_t>(n);
    }
    std::string reply = whole ? std::to_string(total) + " " + digestHex(st) + "\n" : "error\n";
    (void)base::writeAll(c, reply);
  }
}

// Runs the client in the lab's Mac namespace; the lambda reports through result, which keeps "not
// run" if the lambda never assigns it.
base::Result<Transfer> tcpTransfer(const Lab& lab, const std::string& addr, std::size_t size, int port) {
  if (sodium_init() < 0) return base::fail(base::Error("libsodium did not initialise"));
  base::Result<Transfer> result = base::fail(base::Error("not run"));
  auto entered = runInNamespace(lab.mac, [&] {
    base::UniqueFd conn(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!conn) {
      result = base::fail(base::sysError("socket", "", errno));
      return;
    }
    int fd = conn.get();
    setTimeouts(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    // Timed from before connect to after the reply, so the handshake and the sink's answer count
    // in seconds.
    auto started = std::chrono::steady_clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      result = base::fail(base::sysError("connect", addr + ":" + std::to_string(port), errno));
      return;
    }
    // Seeded with the size, so a given size always sends the same bytes.
    std::mt19937_64 rng(size);
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    std::vector<char> buf(kChunk);
    std::size_t sent = 0;
    while (sent < size) {
      std::size_t n = std::min(buf.size(), size - sent);
      // One draw per eight bytes, the last one truncated: for n = 13 it copies 8 bytes, then 5.
      for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t v = rng();
        std::memcpy(buf.data() + i, &v, std::min<std::size_t>(8, n - i));
      }
      crypto_hash_sha256_update(&st, reinterpret_cast<unsigned char*>(buf.data()), n);
      if (auto w = base::writeAll(fd, std::string_view(buf.data(), n)); !w) {
        result = base::fail(base::errorf("send %s: %w", addr, w.error()));
        return;
      }
      sent += n;
    }
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char r[256];
    for (;;) {
      ssize_t n = ::recv(fd, r, sizeof r, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || reply.size() > 1024) break;
      reply.append(r, static_cast<std::size_t>(n));
    }
    conn.reset();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string want = std::to_string(size) + " " + digestHex(st);
    // Trimming drops the reply's newline before the exact match with "SIZE HEX".
    if (base::trimSpace(reply) != want) {
      result = base::failf("the sink got %q, sent %q", base::trimSpace(reply), want);
      return;
    }
    result = Transfer{.bytes = size, .seconds = seconds};
  });
  if (!entered) return base::fail(entered.error());
  return result;
}

}  // namespace lab
