#include "http/client.h"

#include <curl/curl.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/parse_int.h"
#include "base/strings.h"

namespace http {

using base::Error;
using base::fail;
using base::sprintf;

namespace {

// libcurl's handles, each freed by its own function.
template <auto Free>
struct CurlDeleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using EasyHandle = std::unique_ptr<CURL, CurlDeleter<curl_easy_cleanup>>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter<curl_slist_free_all>>;
using UrlHandle = std::unique_ptr<CURLU, CurlDeleter<curl_url_cleanup>>;
using CurlText = std::unique_ptr<char, CurlDeleter<curl_free>>;

// Appends one header line; false when libcurl is out of memory (the list is kept).
bool appendHeader(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();  // `grown` now owns the old nodes
  list.reset(grown);
  return true;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Request* req;
  Response* resp;
  std::size_t received = 0;
  bool truncated = false;
  std::optional<Error> error;
  long lastStatus = 0;       // of the last status line seen
  bool answered = false;     // the final response's headers are complete: the body is next
};

// The body's length as the answer's headers give it; 0 when unknown, or when the body
// is compressed (the announced length is then not the length read).
std::size_t announcedLength(const Response& resp) {
  if (!resp.header("content-encoding").empty()) return 0;
  return base::parseInt<std::size_t>(base::trimSpace(resp.header("content-length"))).value_or(0);
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->received + len > t->req->maxBody && t->req->truncateAtMax) {
    std::size_t keep = t->req->maxBody - t->received;
    if (t->req->sink) {
      if (auto r = t->req->sink(std::string_view(data, keep)); !r) t->error = r.error();
    } else {
      t->resp->body.append(data, keep);
    }
    t->received += keep;
    t->truncated = true;
    return 0;  // stops reading; the cut body is the answer
  }
  if (t->received + len > t->req->maxBody) {
    t->error = Error::withRecord(BodyTooLarge{t->req->maxBody},
                                 sprintf("response body exceeds %d bytes", t->req->maxBody));
    return 0;  // aborts the transfer
  }
  t->received += len;
  if (t->req->sink) {
    if (auto r = t->req->sink(std::string_view(data, len)); !r) {
      t->error = r.error();
      return 0;
    }
  } else {
    t->resp->body.append(data, len);
  }
  if (t->req->progress) t->req->progress(t->received, announcedLength(*t->resp));
  return len;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  if (base::hasPrefix(line, "HTTP/")) {
    t->resp->headers.clear();  // a new response (after a redirect or 100-continue)
    t->answered = false;
    t->lastStatus = 0;
    auto f = base::fields(line);
    if (f.size() >= 2) {
      if (auto code = base::parseInt<long>(f[1])) t->lastStatus = *code;
    }
  } else if (colon != std::string_view::npos) {
    t->resp->headers[base::toLowerASCII(base::trimSpace(line.substr(0, colon)))] = base::trimSpace(line.substr(colon + 1));
  } else if (base::trimSpace(line).empty()) {
    // The end of a response's headers. Interim answers and redirects that are followed
    // have no body of interest; any other answer's body comes next.
    bool interim = t->lastStatus < 200;
    bool followed = t->lastStatus >= 300 && t->lastStatus < 400 && t->lastStatus != 304 &&
                    t->resp->headers.contains("location");
    t->answered = !interim && !followed;
  }
  return size * n;
}

// "tcp 127.0.0.1:40000->127.0.0.1:8080", as Go names a connection in a read or write error.
std::string connectionName(CURL* curl) {
  char* localIP = nullptr;
  char* remoteIP = nullptr;
  long localPort = 0, remotePort = 0;
  curl_easy_getinfo(curl, CURLINFO_LOCAL_IP, &localIP);
  curl_easy_getinfo(curl, CURLINFO_LOCAL_PORT, &localPort);
  curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &remoteIP);
  curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &remotePort);
  auto hostPort = [](const char* ip, long port) {
    std::string host = ip ? ip : "";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(port);
  };
  return "tcp " + hostPort(localIP, localPort) + "->" + hostPort(remoteIP, remotePort);
}

// Why the peer's certificate was refused, in the words of Go's crypto/x509, from
// OpenSSL's verification result.
std::string certificateProblem(CURL* curl, const std::string& host) {
  long verify = 0;
  curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify);
  switch (verify) {
    case 0:  // the chain was good; the name was not
      return sprintf("x509: certificate is not valid for %s", host);
    case 2:   // unable to get issuer certificate
    case 18:  // self-signed certificate
    case 19:  // self-signed certificate in the chain
    case 20:  // unable to get local issuer certificate
    case 21:  // unable to verify the first certificate
      return "x509: certificate signed by unknown authority";
    case 9:   // not yet valid
    case 10:  // expired
      return "x509: certificate has expired or is not yet valid";
    case 62:  // host name mismatch
    case 64:  // IP address mismatch
      return sprintf("x509: certificate is not valid for %s", host);
    default:
      return sprintf("x509: certificate verification failed (OpenSSL error %d)", verify);
  }
}

// The part after the URL in a transport or read error, chosen by libcurl's error code and
// worded as Go's net/http words it, since callers tell a network failure from a refusal
// by those words ("dial tcp", "no such host", "EOF", "tls: ...", "timeout").
std::string transportDetail(CURL* curl, CURLcode rc, const std::string& url, const char* errbuf, bool answered) {
  std::string host, port;
  if (UrlHandle u{curl_url()}; u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto part = [&](CURLUPart which, unsigned flags) {
      char* raw = nullptr;
      CURLUcode rc = curl_url_get(u.get(), which, &raw, flags);
      CurlText text{raw};
      return rc == CURLUE_OK && text ? std::string(text.get()) : std::string();
    };
    host = part(CURLUPART_HOST, 0);
    port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  long osErrno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
  bool reset = osErrno == ECONNRESET;
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return sprintf("dial tcp %s:%s: connect: %s", host, port,
                     base::errnoText(osErrno != 0 ? static_cast<int>(osErrno) : ECONNREFUSED));
    case CURLE_COULDNT_RESOLVE_HOST:
      return sprintf("dial tcp: lookup %s: no such host", host);
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_OPERATION_TIMEDOUT:
      return answered ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                      : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "tls: failed to verify certificate: " + certificateProblem(curl, host);
    case CURLE_SSL_CONNECT_ERROR:
      // The handshake did not finish: the peer went away, or refused or spoke something else.
      if (reset) return sprintf("read %s: read: connection reset by peer", connectionName(curl));
      return "tls: handshake failure";
    case CURLE_PARTIAL_FILE:  // the connection closed before the announced length
      return "unexpected EOF";
    case CURLE_RECV_ERROR:
      if (reset) return sprintf("read %s: read: connection reset by peer", connectionName(curl));
      return answered ? "unexpected EOF" : "EOF";  // over TLS, a close without close_notify
    case CURLE_SEND_ERROR:
      if (reset) return sprintf("write %s: write: connection reset by peer", connectionName(curl));
      if (osErrno == EPIPE) return sprintf("write %s: write: broken pipe", connectionName(curl));
      return "EOF";
    default:
      return errbuf[0] ? base::trimSpace(errbuf) : curl_easy_strerror(rc);
  }
}

}  // namespace

std::string Response::header(const std::string& name) const {
  auto it = headers.find(base::toLowerASCII(name));
  return it == headers.end() ? "" : it->second;
}

Result<Response> fetch(const Request& req) {
  globalInit();
  EasyHandle handle{curl_easy_init()};
  if (!handle) return fail(Error("http: cannot create a transfer"));
  CURL* curl = handle.get();
  Response resp;
  Transfer t{&req, &resp};
  HeaderList hdrs;
  bool hasAccept = false;
  bool listed = true;
  for (const auto& [k, v] : req.headers) {
    listed = listed && appendHeader(hdrs, k + ": " + v);
    hasAccept = hasAccept || base::equalFoldASCII(k, "Accept");
  }
  if (!hasAccept) listed = listed && appendHeader(hdrs, "Accept:");  // like Go: no Accept unless asked
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    listed = listed && appendHeader(hdrs, "Expect:");  // no 100-continue round trip
  }
  if (!listed) return fail(Error("http: out of memory for the request's headers"));
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request that began on https never continues in the clear: its headers (tokens)
  // would follow the redirect.
  bool startedSecure = base::hasPrefix(base::toLowerASCII(base::trimSpace(req.url)), "https://");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, startedSecure ? "https" : "http,https");
  if (!req.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, req.caFile.c_str());
  if (!req.truncateAtMax) curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.maxBody));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (req.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
  // The host named in the detail is the one that failed, after any redirect.
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  std::string failedURL = effective ? effective : req.url;
  std::string detail = rc == CURLE_OK ? "" : transportDetail(curl, rc, failedURL, errbuf, t.answered);
  handle.reset();  // the transfer ends before the header list it points to
  hdrs.reset();
  if (t.error) return fail(*t.error);
  if (t.truncated && rc == CURLE_WRITE_ERROR) return resp;
  if (rc == CURLE_FILESIZE_EXCEEDED) {
    return fail(Error::withRecord(BodyTooLarge{req.maxBody}, sprintf("response body exceeds %d bytes", req.maxBody)));
  }
  if (rc != CURLE_OK) {
    std::string text = sprintf("%s %q: %s", req.method == "GET" ? "Get" : req.method == "POST" ? "Post" : req.method,
                               req.url, detail);
    if (t.answered) return fail(Error::withRecord(BodyReadFailed{}, text));
    return fail(Error(text));
  }
  return resp;
}

}  // namespace http
