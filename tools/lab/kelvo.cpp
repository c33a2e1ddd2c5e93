// The real program inside the lab's Mac: its bridge and its event stream are reached from
// threads that enter the Mac's namespace, since the bridge listens on that loopback.
#include <csignal>

#include "base/clock.h"
#include "base/format.h"
#include "base/strings.h"
#include "http/client.h"
#include "lab/lab.h"

namespace lab {

using namespace std::chrono_literals;

// extraEnv entries override the lab's variables of the same name. Without args, kelvo runs
// headless on a system-chosen port of the Mac's loopback. If Proc::start fails, proc_ stays empty,
// and serving(), running() and the others report false.
Kelvo::Kelvo(Lab& lab, Options options) : lab_(lab) {
  std::map<std::string, std::string> env = lab.kelvoEnv();
  for (const auto& [k, v] : options.extraEnv) env[k] = v;
  std::vector<std::string> vars;
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<std::string> argv = {Programs::kelvo()};
  auto args = options.args.value_or(std::vector<std::string>{"--headless", "--listen", "127.0.0.1:0"});
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = Proc::start(lab.mac, argv, vars, std::move(options.echo));
  if (p) proc_ = std::move(*p);
}

Kelvo::~Kelvo() { kill(); }

bool Kelvo::serving(base::Duration timeout) {
  if (!proc_) return false;
  if (!base::pollUntil([&] { return base::contains(proc_->output(), "/#token=") || !proc_->running(); }, timeout,
                       10ms)) {
    return false;
  }
  std::string out = proc_->output();
  auto at = out.find("http://127.0.0.1:");
  auto hash = out.find("/#token=", at == std::string::npos ? 0 : at);
  if (at == std::string::npos || hash == std::string::npos) return false;
  baseURL_ = out.substr(at, hash - at);
  if (!eventThread_.joinable()) eventThread_ = std::thread([this] { readEvents(); });
  return true;
}

// The request runs on a thread inside the Mac's namespace, because baseURL_ points at that
// namespace's loopback. Bodies up to 8 MiB (8 << 20) are read. A body that is not a JSON object is
// reported together with its HTTP status.
base::Result<base::Json> Kelvo::call(const std::string& method, const base::Json& args, base::Duration timeout) {
  if (baseURL_.empty()) return base::fail(base::Error("kelvo is not serving"));
  base::Result<http::Response> r = base::fail(base::Error("not run"));
  auto entered = runInNamespace(lab_.mac, [&] {
    r = http::fetch({.method = "POST",
                      .url = baseURL_ + "/bridge/call",
                      .headers = {{"Authorization", "Bearer " + lab_.bridgeToken},
                                  {"Content-Type", "application/json"}},
                      .body = base::marshal(base::Json{{"method", method}, {"args", args}}),
                      .timeout = timeout,
                      .maxBody = 8 << 20});
  });
  if (!entered) return base::fail(entered.error());
  if (!r) return base::fail(base::errorf("%s: %w", method, r.error()));
  auto body = base::parseJson(r->body);
  if (!body || !body->is_object()) return base::failf("%s: HTTP %d: %s", method, r->status, r->body);
  return *body;
}

// A single long request carries the token in the query. Its 24-hour timeout keeps the stream open
// for the whole run. The sink is called once per chunk under mu_, and eventText_ keeps an
// unfinished block until its blank line arrives.
void Kelvo::readEvents() {
  (void)runInNamespace(lab_.mac, [&] {
    (void)http::fetch({.url = baseURL_ + "/bridge/events?token=" + lab_.bridgeToken,
                        .timeout = std::chrono::hours(24),
                        .sink = [this](std::string_view chunk) -> base::Result<void> {
                          std::lock_guard lock(mu_);
                          eventText_ += chunk;
                          // Server-sent events: "data: {json}" blocks ended by a blank line.
                          for (auto end = eventText_.find("\n\n"); end != std::string::npos;
                               end = eventText_.find("\n\n")) {
                            std::string block = eventText_.substr(0, end);
                            eventText_.erase(0, end + 2);
                            for (const auto& line : base::splitLines(block)) {
                              if (!base::hasPrefix(line, "data: ")) continue;
                              // substr(6) drops the six characters of "data: ".
                              if (auto j = base::parseJson(line.substr(6)); j && j->is_object()) {
                                events_.push_back(*j);
                              }
                            }
                          }
                          // Failing the sink ends the fetch, but only when a chunk arrives after
                          // stopEvents_ is set. Otherwise the stream ends when the program is
                          // killed.
                          if (stopEvents_) return base::fail(base::Error("stopped"));
                          return {};
                        }});
  });
}

// Returns a copy, so callers read the events without holding mu_.
std::vector<base::Json> Kelvo::events() {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<base::Json> Kelvo::events(const std::string& name) {
  std::vector<base::Json> out;
  for (auto& e : events()) {
    // Keeps the events whose "event" field equals name and returns their "data", or null for an
    // event that has none.
    if (e.value("event", "") == name) out.push_back(e.contains("data") ? e["data"] : base::Json(nullptr));
  }
  return out;
}

bool Kelvo::waitOutput(const std::string& text, base::Duration timeout) {
  return proc_ && proc_->waitFor(text, timeout);
}

std::string Kelvo::output() { return proc_ ? proc_->output() : ""; }

bool Kelvo::running() { return proc_ && proc_->running(); }

pid_t Kelvo::pid() const { return proc_ ? proc_->pid() : -1; }

// Signals only the process itself, whereas kill() reaches its whole group through Proc::signal.
bool Kelvo::signal(int sig) { return proc_ && ::kill(proc_->pid(), sig) == 0; }

void Kelvo::kill() {
  // stopEvents_ is set first, so any chunk still arriving while the program is ended makes the
  // sink fail.
  stopEvents_ = true;
  if (proc_) {
    proc_->signal(SIGKILL);
    proc_->stop();
  }
  // The stream ends with the program.
  if (eventThread_.joinable()) eventThread_.join();
}

}  // namespace lab
