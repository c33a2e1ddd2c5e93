// Loopback servers that fail the way real networks fail, for tests that need the real
// error of a real failure rather than an invented text:
//
//   RawServer   plain TCP; reads each request (head and announced body) and answers with
//               fixed raw bytes, then closes the connection or holds it open until the
//               server stops (a body cut short, headers and then silence).
//   TlsServer   Python's TLS server with a self-signed certificate made for the test; it
//               answers "ok", or with a body cut short when started with "cut".
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/parse_int.h"
#include "base/runner.h"
#include "base/strings.h"

namespace testsupport {

// Each instance serves one connection at a time on its own thread and gives the same answer to
// every request.
class RawServer {
 public:
  // Close shuts the write side after the answer so the client sees end of stream; Hold keeps the
  // connection in held_, so the client sees no close until the server is destroyed.
  enum class After { Close, Hold };

  // The zeroed address has port 0, so the kernel picks a free port. Any failure returns before
  // port_ is set, so ready() stays false and no thread is started.
  explicit RawServer(std::string answer, After after = After::Close) : answer_(std::move(answer)), after_(after) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_.get(), 16) != 0) {
      return;
    }
    // The wake event is the only way the destructor can interrupt serve(), which otherwise polls
    // without a timeout.
    auto wake = base::WakeEvent::make();
    if (!wake) return;
    wake_ = std::move(*wake);
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    // The port is read back with getsockname because the kernel chose it at bind time.
    port_ = ntohs(addr.sin_port);
    // The thread is started last, after every member serve() uses has been set.
    thread_ = std::thread([this] { serve(); });
  }
  // Nothing is joined when construction failed; otherwise a wake makes serve() return, and held
  // connections close afterwards with held_.
  ~RawServer() {
    if (thread_.joinable()) {
      wake_.wake();
      thread_.join();
    }
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  bool ready() const { return port_ != 0; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
      // A failed poll, such as one interrupted by a signal, is simply retried.
      if (::poll(p, 2, -1) < 0) continue;
      // A wake wins over a pending connection, so stopping never waits for another client.
      if (p[1].revents) return;
      base::UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      int c = conn.get();
      // The whole request is read first: closing with unread bytes would reset the
      // connection instead of ending it.
      std::string got;
      char buf[4096];
      // need stays npos until the end of the head is seen, then becomes head length plus the
      // announced body length.
      std::size_t need = std::string::npos;
      while (need == std::string::npos || got.size() < need) {
        pollfd r[2] = {{c, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        // Reading ends after 5 seconds of silence, on a wake, or when the client closes or errs;
        // the answer is written even then.
        if (::poll(r, 2, 5000) <= 0 || r[1].revents) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        // Example: "\r\n\r\n" found at offset 40 with "Content-Length: 5" gives need = 40 + 4 + 5
        // = 49. A later Content-Length line overrides an earlier one, and an unparsable value
        // counts as 0.
        if (auto end = got.find("\r\n\r\n"); need == std::string::npos && end != std::string::npos) {
          std::size_t length = 0;
          for (const auto& line : base::splitLines(got.substr(0, end))) {
            auto colon = line.find(':');
            if (colon != std::string::npos && base::equalFoldASCII(base::trimSpace(line.substr(0, colon)), "content-length")) {
              length = base::parseInt<std::size_t>(base::trimSpace(line.substr(colon + 1))).value_or(0);
            }
          }
          need = end + 4 + length;
        }
      }
      (void)base::writeAll(c, answer_);
      // Hold moves the descriptor out of conn so it is not closed at the end of this iteration.
      if (after_ == After::Hold) {
        held_.push_back(std::move(conn));
      } else {
        ::shutdown(c, SHUT_WR);
      }
    }
  }

  std::string answer_;
  After after_;
  base::UniqueFd fd_;
  base::WakeEvent wake_;
  int port_ = 0;
  std::vector<base::UniqueFd> held_;
  std::thread thread_;
};

// error() is empty once the server is up; otherwise it says which step failed.
class TlsServer {
 public:
  // "ok": answers 200 with the body "ok"; "cut": announces 100 bytes, sends 10 and closes
  // without a TLS close_notify.
  explicit TlsServer(const std::string& mode = "ok") {
    // The certificate, key and script live in a temporary directory owned by dir_.
    std::string cert = dir_.file("cert.pem"), key = dir_.file("key.pem"), script = dir_.file("server.py");
    auto made = base::systemRunner().run(
        {.program = "/usr/bin/openssl",
         .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                  "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}});
    if (!made.ok()) {
      error_ = "openssl: " + made.output;
      return;
    }
    if (!base::writeFileAtomic(script, kScript, 0644)) {
      error_ = "cannot write the server script";
      return;
    }
    // The script takes the certificate, key and mode as its three arguments and prints the port it
    // was given as its first output line.
    auto p = base::systemRunner().start({.program = "/usr/bin/python3", .args = {script, cert, key, mode}}, {});
    if (!p) {
      error_ = p.error().message();
      return;
    }
    process_ = std::move(*p);
    // The output is read one byte at a time up to the first newline, so nothing after the port
    // line is consumed; if output ends first, line holds whatever came.
    std::string line;
    char c;
    while (::read(process_->outputFd(), &c, 1) == 1 && c != '\n') line += c;
    port_ = line;
    // An empty or non-numeric first line is a failed start; the process is still kept so the
    // destructor kills it.
    if (port_.empty() || port_.find_first_not_of("0123456789") != std::string::npos) {
      error_ = "the TLS server did not start: " + line;
    }
  }
  // The whole process group is killed and then waited for, so no server process outlives the
  // object.
  ~TlsServer() {
    if (process_) {
      process_->signalGroup(SIGKILL);
      process_->wait();
    }
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  const std::string& error() const { return error_; }
  // Meaningful only when error() is empty; port_ is the digits the script printed.
  std::string baseURL() const { return "https://127.0.0.1:" + port_; }
  std::string cert() const { return dir_.file("cert.pem"); }

 private:
  // The script reads and discards any announced body, binds port 0, prints the chosen port with a
  // flush so the parent's read does not block, and silences request logging.
  static constexpr const char* kScript = R"(import http.server, socket, ssl, sys
mode = sys.argv[3]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def answer(self):
        length = int(self.headers.get('Content-Length') or 0)
        if length:
            self.rfile.read(length)
        if mode == 'cut':
            self.send_response(200)
            self.send_header('Content-Type', 'application/json')
            self.send_header('Content-Length', '100')
            self.end_headers()
            self.wfile.write(b'{"token": ')
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        self.send_response(200)
        self.send_header('Content-Length', '2')
        self.end_headers()
        self.wfile.write(b'ok')
    do_GET = answer
    do_POST = answer
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

  // dir_ is declared first so it is destroyed last, after the destructor has killed the process
  // that reads its files.
  base::TempDir dir_;
  std::string port_, error_;
  std::unique_ptr<base::Process> process_;
};

}  // namespace testsupport
