// Redirects: a request that began on https is never continued in the clear, where its
// headers (bearer tokens) would travel readable. A loopback TLS server (Python's, with a
// certificate made for the test) answers with redirects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "base/files.h"
#include "base/http_server.h"
#include "base/runner.h"
#include "base/strings.h"
#include "http/client.h"

namespace {

// The script takes the certificate, key and plain base URL as argv[1] to argv[3]. It binds port 0
// so the OS picks a free port, and prints that port on one line before serving. /to-https
// redirects within the TLS server and /to-http redirects to the plain server. Any other path
// answers "secure " followed by the Authorization header, so the body shows whether the header
// survived each hop.
constexpr const char* kServer = R"(import http.server, ssl, sys
plain = sys.argv[3]
class Handler(http.server.BaseHTTPRequestHandler):
    def redirect(self, to):
        self.send_response(302)
        self.send_header('Location', to)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def do_GET(self):
        if self.path == '/to-https':
            self.redirect('/final')
        elif self.path == '/to-http':
            self.redirect(plain + '/landed')
        else:
            body = ('secure ' + self.headers.get('Authorization', '')).encode()
            self.send_response(200)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

// Makes a one-day self-signed EC certificate in a temporary folder, starts the script under
// python3 and reads back its port. Start-up failures land in error() rather than throwing, so a
// test checks error() before it uses url().
class TlsServer {
 public:
  explicit TlsServer(const std::string& plainBase) {
    cert_ = dir_.file("cert.pem");
    std::string key = dir_.file("key.pem"), script = dir_.file("server.py");
    auto made = base::systemRunner().run(
        {.program = "/usr/bin/openssl",
         .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                  "-out", cert_, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}});
    if (!made.ok()) {
      error_ = "openssl: " + made.output;
      return;
    }
    if (!base::writeFileAtomic(script, kServer, 0644)) return;
    auto p = base::systemRunner().start({.program = "/usr/bin/python3", .args = {script, cert_, key, plainBase}}, {});
    if (!p) {
      error_ = p.error().message();
      return;
    }
    process_ = std::move(*p);
    // Reads one byte at a time up to the first newline, so nothing past the port line is consumed.
    // If the child exits before printing, read returns 0, port_ stays empty and this becomes an
    // error.
    std::string line;
    char c;
    while (::read(process_->outputFd(), &c, 1) == 1 && c != '\n') line += c;
    port_ = line;
    if (port_.empty()) error_ = "the TLS server did not start";
  }
  // Signals the whole process group with SIGKILL and then waits, so the Python server is reaped
  // before the test ends. A constructor that returned before start leaves process_ null, and
  // nothing is signalled.
  ~TlsServer() {
    if (process_) {
      process_->signalGroup(SIGKILL);
      process_->wait();
    }
  }
  const std::string& error() const { return error_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + port_ + path; }
  const std::string& cert() const { return cert_; }

 private:
  base::TempDir dir_;
  std::string cert_, port_, error_;
  std::unique_ptr<base::Process> process_;
};

// The plain server counts its hits so the test can show the refused redirect never reached it. It
// must be listening first because its base URL goes to the script on the command line.
TEST(HttpRedirect, HttpsNeverContinuesOverHttp) {
  std::atomic<int> plainHits{0};
  base::HttpServer plain([&](const base::ServerRequest&) {
    ++plainHits;
    return base::ServerResponse::text(200, "in the clear");
  });
  ASSERT_TRUE(plain.listen("127.0.0.1", 0));
  TlsServer tls(plain.baseURL());
  ASSERT_EQ(tls.error(), "");

  // The bearer token comes back in the body only if the client kept the header across the
  // https-to-https hop.
  http::Request req{.url = tls.url("/to-https"), .headers = {{"Authorization", "Bearer secret"}}};
  req.caFile = tls.cert();
  auto kept = http::fetch(req);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->body, "secure Bearer secret") << "https to https is followed";

  req.url = tls.url("/to-http");
  // The same request, redirected toward http, must fail. Its error must begin with Get "<original
  // URL>": , which names the first URL and not the redirect target.
  auto refused = http::fetch(req);
  ASSERT_FALSE(refused) << refused->body;
  EXPECT_TRUE(base::hasPrefix(refused.error().message(), "Get \"" + req.url + "\": ")) << refused.error().message();
  EXPECT_EQ(plainHits.load(), 0) << "the request must not reach the plain server";

  // A request that began on http may still go to https or http.
  base::HttpServer hop([&](const base::ServerRequest& r) {
    // Redirects /up to the TLS server and every other path to the plain server, so both branches
    // of a chain that starts in the clear can be tested.
    base::ServerResponse resp = base::ServerResponse::text(302, "");
    resp.headers.emplace_back("Location", r.path == "/up" ? tls.url("/final") : plain.baseURL() + "/landed");
    return resp;
  });
  ASSERT_TRUE(hop.listen("127.0.0.1", 0));
  // There is no Authorization header here, so the secure endpoint answers "secure " with a
  // trailing space. caFile is still needed for the TLS hop.
  http::Request up{.url = hop.baseURL() + "/up"};
  up.caFile = tls.cert();
  auto upgraded = http::fetch(up);
  ASSERT_TRUE(upgraded) << upgraded.error().message();
  EXPECT_EQ(upgraded->body, "secure ");
  // There is no caFile here because the request stays on http throughout and ends at the plain
  // server's handler.
  auto sideways = http::fetch({.url = hop.baseURL() + "/sideways"});
  ASSERT_TRUE(sideways) << sideways.error().message();
  EXPECT_EQ(sideways->body, "in the clear");
}

}  // namespace
