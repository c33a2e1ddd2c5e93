// The real kelvo program started headless for end-to-end tests: its bridge called over
// HTTP with the bridge token, its log collected. The environment is the test's own minus
// the display and the variables that would change the program's answers, with the given
// variables set on top (they replace inherited ones).
//
//   testsupport::KelvoProcess kelvo({{"KELVOTURN_WORKDIR", dir}, {"PANEL_API_BASE", url}});
//   ASSERT_TRUE(kelvo.serving()) << kelvo.log();
//   auto [status, body] = kelvo.call("Login", Json::array({"alice", "pw"}));
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/runner.h"
#include "http/client.h"

extern char** environ;

namespace testsupport {

class KelvoProcess {
 public:
  static constexpr const char* kBridgeToken = "kelvo-test-bridge-token";

  explicit KelvoProcess(const std::map<std::string, std::string>& env,
                        std::vector<std::string> args = {"--headless", "--listen", "127.0.0.1:0"}) {
    std::map<std::string, std::string> set = {{"KELVO_BRIDGE_TOKEN", kBridgeToken}, {"KELVOTURN_SKIP_ELEVATION", "1"}};
    for (const auto& [k, v] : env) set[k] = v;
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      std::string name = kv.substr(0, kv.find('='));
      bool dropped = name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "FREETURN_CLIENT_ASSET" ||
                     name == "KELVOTURN_FORCE_ELEVATION" || set.contains(name);
      if (!dropped) vars.push_back(kv);
    }
    for (const auto& [k, v] : set) vars.push_back(k + "=" + v);
    auto p = base::systemRunner().start({.program = KELVO_BINARY_DIR "/kelvo", .args = std::move(args), .env = vars}, {});
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    process_ = std::move(*p);
    reader_ = std::thread([this, fd = process_->outputFd()] { pump(fd); });
  }

  ~KelvoProcess() { kill(); }
  KelvoProcess(const KelvoProcess&) = delete;
  KelvoProcess& operator=(const KelvoProcess&) = delete;

  // Waits until the bridge address has been printed.
  bool serving() {
    if (!process_) return false;
    if (!base::pollUntil([&] { return contains("/#token="); }, std::chrono::seconds(20), std::chrono::milliseconds(10))) {
      return false;
    }
    std::lock_guard lock(mu_);
    auto at = output_.find("http://127.0.0.1:");
    if (at == std::string::npos) return false;
    auto mark = output_.find("/#token=", at);
    baseURL_ = output_.substr(at, mark - at);
    // The printed token, not the one we set: the runner keeps secrets out of a child's
    // environment, so the program may have made its own.
    auto start = mark + std::string_view("/#token=").size();
    token_ = output_.substr(start, output_.find_first_of("\r\n", start) - start);
    return true;
  }

  // POST /bridge/call: the HTTP status and the JSON answer ({"result": ...} or {"error": ...}).
  std::pair<long, base::Json> call(const std::string& method, const base::Json& args = base::Json::array()) {
    http::Request req{.method = "POST",
                          .url = baseURL_ + "/bridge/call",
                          .headers = {{"Authorization", "Bearer " + token_},
                                      {"Content-Type", "application/json"}},
                          .body = base::marshal(base::Json{{"method", method}, {"args", args}}),
                          .timeout = std::chrono::seconds(60)};
    auto r = http::fetch(req);
    if (!r) {
      ADD_FAILURE() << method << ": " << r.error().message();
      return {0, nullptr};
    }
    auto body = base::parseJson(r->body);
    return {r->status, body ? *body : base::Json(r->body)};
  }

  // Ends the program at once, as a crash or a forced quit would.
  void kill() {
    if (process_) {
      process_->signalGroup(SIGKILL);
      process_->wait();
    }
    if (reader_.joinable()) reader_.join();  // the output ends with the program
    process_.reset();
  }

  bool contains(const std::string& text) { return count(text) > 0; }
  int count(const std::string& text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) ++n;
    return n;
  }
  // Waits for a text in the output; false (and a test failure showing the output) without it.
  bool waitFor(const std::string& text, base::Duration timeout = std::chrono::seconds(20)) {
    bool seen = base::pollUntil([&] { return contains(text); }, timeout, std::chrono::milliseconds(10));
    if (!seen) ADD_FAILURE() << "no " << base::quote(text) << " in:\n" << log();
    return seen;
  }
  base::Process* process() const { return process_.get(); }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  std::string log() {
    std::lock_guard lock(mu_);
    return output_;
  }

 private:
  void pump(int fd) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      output_.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::unique_ptr<base::Process> process_;
  std::thread reader_;
  std::mutex mu_;
  std::string output_;
  std::string baseURL_;
  std::string token_;
};

}  // namespace testsupport
