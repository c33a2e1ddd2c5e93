/*
 * Serves the client and routes-script downloads from bytes kept under mu_. The bytes come from the
 * scenario's "downloads" key or from the setters, and one Mode shapes each download. Each route
 * looks up its bytes and passes them to serve. serve answers at once for Ok, Fail and a missing
 * file. For Slow and Truncate it returns a streamed body that runs on its own copy of the bytes
 * after the lock is released.
 */
#include "operator/downloads.h"

#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace standin {

namespace {

Registration reg("downloads", [](Operator&) { return std::make_unique<Downloads>(); });

// A "file" source wins over "body". A file that cannot be read gives empty bytes, which are served
// as an empty 200, not a 404.
std::string bytesOf(const base::Json& source) {
  if (source.contains("file")) {
    auto text = base::readFile(source["file"].get<std::string>());
    return text ? *text : std::string();
  }
  return source.value("body", std::string());
}

Downloads::Mode modeOf(const base::Json& j) {
  Downloads::Mode m;
  std::string kind = j.value("mode", std::string("ok"));
  // Any other mode name, or none, gives Ok. Fields that are left out keep the Mode defaults.
  m.kind = kind == "fail" ? Downloads::Mode::Fail
           : kind == "slow" ? Downloads::Mode::Slow
           : kind == "truncate" ? Downloads::Mode::Truncate
                                : Downloads::Mode::Ok;
  m.status = j.value("status", m.status);
  m.body = j.value("body", m.body);
  m.chunkDelayMs = j.value("chunk_delay_ms", m.chunkDelayMs);
  if (j.contains("cut_at")) m.cutAt = j["cut_at"].get<std::size_t>();
  return m;
}

}  // namespace

void Downloads::configure(const base::Json& scenario) {
  if (!scenario.contains("downloads")) return;
  const auto& s = scenario["downloads"];
  std::lock_guard lock(mu_);
  // The client table is replaced only when "clients" is given, and the routes script only when
  // "routes_script" is. Both modes fall back to Mode{} (Ok) whenever their key is absent, so each
  // scenario resets them.
  if (s.contains("clients")) {
    clients_.clear();
    for (const auto& [key, source] : s["clients"].items()) clients_[key] = bytesOf(source);
  }
  if (s.contains("routes_script")) routesScript_ = bytesOf(s["routes_script"]);
  clientMode_ = s.contains("client_mode") ? modeOf(s["client_mode"]) : Mode{};
  routesMode_ = s.contains("routes_mode") ? modeOf(s["routes_mode"]) : Mode{};
}

std::vector<Route> Downloads::routes() {
  return {
      {"GET", std::string(kClientBasePath) + "/",
       [this](const base::ServerRequest& r) {
         // The route path ends with "/", so it matches by prefix.
         // "/free-turn/releases/download/v1.8.0/client-darwin-amd64" gives the key
         // "v1.8.0/client-darwin-amd64", the same form setClient builds.
         std::string key = r.path.substr(std::string(kClientBasePath).size() + 1);
         std::lock_guard lock(mu_);
         auto it = clients_.find(key);
         return serve(it == clients_.end() ? std::nullopt : std::optional<std::string>(it->second), clientMode_);
       }},
      {"GET", std::string(kRoutesBasePath) + "/" + kRoutesScriptName,
       [this](const base::ServerRequest&) {
         std::lock_guard lock(mu_);
         return serve(routesScript_, routesMode_);
       }},
  };
}

void Downloads::setClient(const std::string& version, const std::string& asset, std::string bytes) {
  std::lock_guard lock(mu_);
  clients_[version + "/" + asset] = std::move(bytes);
}

void Downloads::setRoutesScript(std::string bytes) {
  std::lock_guard lock(mu_);
  routesScript_ = std::move(bytes);
}

void Downloads::setClientMode(Mode mode) {
  std::lock_guard lock(mu_);
  clientMode_ = std::move(mode);
}

void Downloads::setRoutesMode(Mode mode) {
  std::lock_guard lock(mu_);
  routesMode_ = std::move(mode);
}

// Called under mu_; the streamed bodies copy what they need.
base::ServerResponse Downloads::serve(const std::optional<std::string>& bytes, const Mode& mode) {
  // Fail is checked before the lookup, so it answers even for a version or asset that has no
  // bytes.
  if (mode.kind == Mode::Fail) return base::ServerResponse::text(mode.status, mode.body);
  if (!bytes) return base::ServerResponse::text(404, "Not Found");
  const std::string type = "application/octet-stream";
  if (mode.kind == Mode::Ok) return base::ServerResponse::text(200, *bytes, type);

  base::ServerResponse resp;
  resp.status = 200;
  // The announced length is the whole file, so a cut body is a failed transfer.
  resp.headers = {{"Content-Type", type}, {"Content-Length", std::to_string(bytes->size())}};
  std::string data = *bytes;
  if (mode.kind == Mode::Truncate) {
    // Without cutAt, half is sent: 1000 bytes send 500. A cutAt of 5000 is clamped to 1000, which
    // sends the whole file.
    std::size_t cut = std::min(mode.cutAt.value_or(data.size() / 2), data.size());
    resp.stream = [data, cut](base::ResponseStream& out) { out.write(std::string_view(data).substr(0, cut)); };
  } else {
    int delay = mode.chunkDelayMs;
    resp.stream = [data, delay](base::ResponseStream& out) {
      constexpr std::size_t kChunk = 4096;
      // 10000 bytes go out as 4096, 4096 and 1808, each followed by the pause. The loop stops
      // early when the client closes or a write fails.
      for (std::size_t off = 0; off < data.size() && !out.closed(); off += kChunk) {
        if (!out.write(std::string_view(data).substr(off, kChunk))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      }
    };
  }
  return resp;
}

}  // namespace standin
