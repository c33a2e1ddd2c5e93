/*
 * Fetches each service's relay configuration from the operator endpoint, decodes it by Go
 * encoding/json rules, and caches it in the working directory. FetchAndCacheForService builds the
 * URL with ConfigURLForService and sends the bearer token. It decodes the body through
 * KelvoTurnConfig::fromJson, normalises the call links with SyncVKCallLinkFields, and writes the
 * per-service file and then the default-service file through SaveForService. On any failure it
 * returns a fallback from LoadCachedForService or defaultKelvoTurnConfig. Every write goes through
 * writeConfigFile, so a saved file holds the deduplicated link list with VKCallLink equal to its
 * first entry.
 */
#include "config/kelvoturn.h"
#include "config/kelvoturn_internal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "config/build_settings.h"
#include "config/settings.h"
#include "http/client.h"
#include "workdir/workdir.h"

namespace config {

namespace {

// Name of the default-service file in the working directory, used by LoadCached, Save and
// ClearServiceCaches through legacyCachePath.
constexpr const char* kLegacyFileName = "kelvoturn-config.json";
constexpr auto kFetchTimeout = std::chrono::seconds(20);
// 1 << 20 is 1,048,576 bytes; with truncateAtMax a longer body is cut to this size, which then
// normally fails to parse.
constexpr std::size_t kMaxConfigBody = 1 << 20;
// Only this many bytes of a non-2xx body are quoted in the error message.
constexpr std::size_t kMaxErrorText = 200;

// --- decoding -------------------------------------------------------------------------

std::string jsonTypeName(const base::Json& v) {
  // Integers and floats are both reported as "number" and booleans as "bool", so the type words
  // match encoding/json's messages.
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  return v.type_name();  // "string", "array", "object"
}

// For example, a number under "host" gives "json: cannot unmarshal number into Go struct field
// KelvoTurnConfig.host of type string".
base::Error typeError(const base::Json& v, std::string_view field, std::string_view goType) {
  return base::Error(base::sprintf("json: cannot unmarshal %s into Go struct field KelvoTurnConfig.%s of type %s",
                                   jsonTypeName(v), field, goType));
}

base::Result<void> decodeString(const base::Json& v, std::string_view field, std::string& out) {
  // null leaves out as it was, so a value decoded earlier under another spelling of the key
  // survives.
  if (v.is_null()) return {};
  if (!v.is_string()) return base::fail(typeError(v, field, "string"));
  out = v.get<std::string>();
  return {};
}

base::Result<void> decodeInt(const base::Json& v, std::string_view field, std::int64_t& out) {
  if (v.is_null()) return {};
  // Unsigned values are accepted only up to INT64_MAX; 2^63 falls through to the type error.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return {};
  }
  // Negative integers are stored as signed. Floats such as 12.0 match neither branch and fail as
  // "number into ... of type int".
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return {};
  }
  return base::fail(typeError(v, field, "int"));
}

base::Result<void> decodeStrings(const base::Json& v, std::string_view field, std::vector<std::string>& out) {
  // Unlike a null string, a null list empties the field.
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return base::fail(typeError(v, field, "[]string"));
  // Elements are collected in a temporary list, so a bad element leaves out unchanged.
  std::vector<std::string> list;
  for (const auto& item : v) {
    std::string s;
    // The first non-string element fails the whole field, and the error names the list's key with
    // type "string".
    if (auto r = decodeString(item, field, s); !r) return r;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

// --- URLs -----------------------------------------------------------------------------

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The parts of a URL as Go's url.Parse splits them. Go's parser accepts nearly any text;
// it refuses control characters, bad percent-escapes, a text starting with ":", a colon
// in the first segment of a scheme-less URL, and a host with a bad character or port.
struct SplitURL {
  std::string scheme;     // lower-cased, without ":"
  std::string authority;  // without "//"; hasAuthority tells an empty one from none
  bool hasAuthority = false;
  std::string path;
  std::string rawQuery;
  std::optional<std::string> fragment;
};

bool validHost(std::string_view authority) {
  std::string_view host = authority;
  // Any user info up to the last '@' is dropped before the host is checked.
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  std::string_view port;
  // A bracketed IPv6 literal may only be followed by ":" and a port; "[::1]x" is refused.
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  if (!base::validEscapes(host)) return false;
  // Brackets, quotes and '%' are allowed, and any byte at or above 0x80 passes, so non-ASCII hosts
  // are accepted.
  static const std::string_view allowed = "-._~!$&'()*+,;=:[]<>\"%";
  for (char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80 || isAlnum(c) || allowed.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

std::optional<SplitURL> splitURL(std::string_view url) {
  // Control bytes are refused anywhere in the text, the fragment included.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  SplitURL u;
  // The fragment is split off first and kept raw, so a '?' or "//" inside it never affects the
  // other parts.
  if (auto hash = url.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(url.substr(hash + 1));
    if (!base::validEscapes(*u.fragment)) return std::nullopt;
    url = url.substr(0, hash);
  }
  if (!url.empty() && url[0] == ':') return std::nullopt;  // missing protocol scheme
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':' && i > 0) {
      u.scheme = base::toLowerASCII(url.substr(0, i));
      url = url.substr(i + 1);
      break;
    }
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) break;
  }
  // The query is split off before the authority, so a '?' never ends up in the host.
  if (auto q = url.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(url.substr(q + 1));
    url = url.substr(0, q);
  }
  // "//" starts an authority. Without a scheme, "///x" is treated as a path instead.
  if (base::hasPrefix(url, "//") && (!u.scheme.empty() || !base::hasPrefix(url, "///"))) {
    url = url.substr(2);
    auto slash = url.find('/');
    u.authority = std::string(url.substr(0, slash));
    u.hasAuthority = true;
    if (!validHost(u.authority)) return std::nullopt;
    // The path keeps its leading '/'; "//h" with nothing after it leaves the path empty.
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  } else if (u.scheme.empty()) {
    auto slash = url.find('/');
    // A scheme-less text with a colon in its first segment is refused: "1a:b" fails the scheme
    // scan at '1' and then fails here.
    if (url.substr(0, slash).find(':') != std::string_view::npos) return std::nullopt;
  }
  if (!base::validEscapes(url)) return std::nullopt;
  u.path = std::string(url);
  return u;
}

// The path as Go's URL.String writes it: kept when it is a valid escaped form, otherwise
// escaped afresh from its unescaped text.
std::string escapedPath(const std::string& path) {
  static const std::string_view keep = "-._~!$&'()*+,;=:@[]/%";
  bool valid = true;
  for (char c : path) {
    // Any byte outside the kept set, such as a space or a non-ASCII byte, means the path is
    // escaped again.
    if (static_cast<unsigned char>(c) >= 0x80 || (!isAlnum(c) && keep.find(c) == std::string_view::npos)) {
      valid = false;
      break;
    }
  }
  // A valid path is returned untouched, so escapes such as "%2F" survive.
  if (valid) return path;
  // The path's escapes were checked when the URL was split.
  return base::escapePath(base::pathUnescape(path).value_or(path));
}

// Go: u.Query(); q.Set(key, value); u.RawQuery = q.Encode(); u.String().
std::string withQueryParam(const SplitURL& u, const std::string& key, const std::string& value) {
  // The ordered map sorts keys the way encoding keys does, while each key's values keep their
  // order.
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& pair : base::split(u.rawQuery, "&")) {
    // Pairs containing ';' are dropped, and so is any pair whose escapes fail to decode (see the
    // next lines).
    if (pair.empty() || base::contains(pair, ";")) continue;
    auto eq = pair.find('=');
    // A pair without '=' gives the value "".
    auto k = base::queryUnescape(std::string_view(pair).substr(0, eq));
    auto v = base::queryUnescape(eq == std::string::npos ? std::string_view() : std::string_view(pair).substr(eq + 1));
    if (!k || !v) continue;
    params[*k].push_back(*v);
  }
  // Every earlier value of the key is replaced. For example, "b=2&service_name=x&a=1" with service
  // "eu" becomes "a=1&b=2&service_name=eu".
  params[key] = {value};
  std::vector<std::string> encoded;
  for (const auto& [k, values] : params) {
    for (const auto& v : values) encoded.push_back(base::queryEscape(k) + "=" + base::queryEscape(v));
  }
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (u.hasAuthority) out += "//" + u.authority;
  out += escapedPath(u.path);
  // There is always at least the added pair, so '?' is always written.
  out += "?" + base::join(encoded, "&");
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

// --- files ----------------------------------------------------------------------------

std::string sanitizeServiceFileName(std::string_view service) {
  std::string name;
  // Tab, space, '/', ':' and '\' become '_', so "eu west/1" is stored as "eu_west_1.json".
  for (char c : service) name += (c == '\t' || c == ' ' || c == '/' || c == ':' || c == '\\') ? '_' : c;
  return name.empty() ? "_default" : name;
}

base::Result<std::optional<KelvoTurnConfig>> readConfigFile(const std::string& path) {
  // A failed read, including a missing file, is returned as an error that callers test with
  // isNotExist.
  auto text = base::readOwnFile(path);
  if (!text) return base::fail(text.error());
  auto j = base::parseJson(*text);
  // Unparsable JSON or a failed decode gives an empty optional, so a damaged file reads as absent,
  // not as an error.
  if (!j) return std::optional<KelvoTurnConfig>();
  auto cfg = KelvoTurnConfig::fromJson(*j);
  if (!cfg) return std::optional<KelvoTurnConfig>();
  return std::optional<KelvoTurnConfig>(std::move(*cfg));
}

// Owner-only: the file holds the obfuscation key and the call links.
base::Result<void> writeConfigFile(const std::string& path, KelvoTurnConfig cfg) {
  // cfg is taken by value, so normalising it here leaves the caller's copy alone.
  SyncVKCallLinkFields(cfg);
  return base::writeFileAtomic(path, base::marshalIndent(cfg.toJson()), base::kPrivateFile);
}

}  // namespace

// --- KelvoTurnConfig ------------------------------------------------------------------

std::vector<std::string> NormalizedVKCallLinks(const KelvoTurnConfig& cfg) {
  // Order of first appearance is kept: [" a ", "", "a", "b"] gives ["a", "b"].
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& link : cfg.VKCallLinks) {
    std::string t = base::trimSpace(link);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  // The single VKCallLink is consulted only when the list yields no link at all.
  if (out.empty()) {
    if (std::string single = base::trimSpace(cfg.VKCallLink); !single.empty()) out.push_back(std::move(single));
  }
  return out;
}

std::string KelvoTurnConfig::PickVKCallLink() const {
  auto links = NormalizedVKCallLinks(*this);
  if (links.empty()) return "";
  if (links.size() == 1) return links[0];
  // A thread_local engine is seeded once per thread, so concurrent callers never share state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, links.size() - 1);
  return links[pick(rng)];
}

void SyncVKCallLinkFields(KelvoTurnConfig& cfg) {
  cfg.VKCallLinks = NormalizedVKCallLinks(cfg);
  cfg.VKCallLink = cfg.VKCallLinks.empty() ? "" : cfg.VKCallLinks.front();
}

base::Json KelvoTurnConfig::toJson() const {
  base::Json j;
  j["host"] = Host;
  // The list is written as [] when empty, never as null.
  j["vk_call_links"] = base::Json::array();
  for (const auto& l : VKCallLinks) j["vk_call_links"].push_back(l);
  j["vk_call_link"] = VKCallLink;
  j["local_listen_address"] = LocalListenAddress;
  j["threads"] = Threads;
  j["transport"] = Transport;
  j["mode"] = Mode;
  j["obf"] = Obf;
  j["obf_key"] = ObfKey;
  if (!ServiceName.empty()) j["service_name"] = ServiceName;
  return j;
}

base::Result<KelvoTurnConfig> KelvoTurnConfig::fromJson(const base::Json& j) {
  KelvoTurnConfig c;
  // null decodes to an all-default struct without error.
  if (j.is_null()) return c;
  if (!j.is_object()) {
    return base::fail(base::Error(
        base::sprintf("json: cannot unmarshal %s into Go value of type config.KelvoTurnConfig", jsonTypeName(j))));
  }
  struct Field {
    const char* key;
    std::function<base::Result<void>(const base::Json&)> decode;
  };
  const Field fields[] = {
      {"host", [&](const base::Json& v) { return decodeString(v, "host", c.Host); }},
      {"vk_call_links", [&](const base::Json& v) { return decodeStrings(v, "vk_call_links", c.VKCallLinks); }},
      {"vk_call_link", [&](const base::Json& v) { return decodeString(v, "vk_call_link", c.VKCallLink); }},
      {"local_listen_address",
       [&](const base::Json& v) { return decodeString(v, "local_listen_address", c.LocalListenAddress); }},
      {"threads", [&](const base::Json& v) { return decodeInt(v, "threads", c.Threads); }},
      {"transport", [&](const base::Json& v) { return decodeString(v, "transport", c.Transport); }},
      {"mode", [&](const base::Json& v) { return decodeString(v, "mode", c.Mode); }},
      {"obf", [&](const base::Json& v) { return decodeString(v, "obf", c.Obf); }},
      {"obf_key", [&](const base::Json& v) { return decodeString(v, "obf_key", c.ObfKey); }},
      {"service_name", [&](const base::Json& v) { return decodeString(v, "service_name", c.ServiceName); }},
  };
  std::optional<base::Error> firstError;  // Go keeps decoding after a type mismatch
  // An exact key match wins at once; otherwise the first case-insensitive match is kept, so "HOST"
  // fills Host.
  for (const auto& [key, value] : j.items()) {
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (key == f.key) {
        match = &f;
        break;
      }
      if (!match && base::equalFoldASCII(key, f.key)) match = &f;
    }
    if (!match) continue;
    // Only the first error is kept, but decoding goes on; any error makes the call fail,
    // discarding c.
    if (auto r = match->decode(value); !r && !firstError) firstError = r.error();
  }
  if (firstError) return base::fail(*firstError);
  return c;
}

bool VKCallLinksEqual(const KelvoTurnConfig& a, const KelvoTurnConfig& b) {
  // Whitespace, blanks, repeats and the list-versus-single form do not count, but order does.
  return NormalizedVKCallLinks(a) == NormalizedVKCallLinks(b);
}

KelvoTurnConfig defaultKelvoTurnConfig() {
  // ServiceName stays empty.
  KelvoTurnConfig c;
  c.Host = std::string(build::DefaultRelayPeer);
  c.VKCallLinks = {std::string(build::DefaultVKCallLink)};
  c.VKCallLink = std::string(build::DefaultVKCallLink);
  c.LocalListenAddress = "127.0.0.1:9000";
  c.Threads = 12;
  c.Transport = "tcp";
  c.Mode = "udp";
  c.Obf = "rtpopus";
  c.ObfKey = std::string(build::DefaultObfKey);
  return c;
}

// --- endpoint -------------------------------------------------------------------------

std::string ConfigURLForService(std::string_view service) {
  // An explicit KelvoTurnConfigURL wins; otherwise the panel base plus the config path.
  std::string base = base::trimSpace(KelvoTurnConfigURL);
  if (base.empty()) base = base::trimRight(PanelAPIBase, "/") + "/api/kelvo-turn/config";
  std::string svc = base::trimSpace(service);
  // A blank service leaves the base URL as it is.
  if (svc.empty()) return base;
  if (auto u = splitURL(base)) return withQueryParam(*u, "service_name", svc);
  // When splitURL refuses the base, the parameter is appended raw with '&' or '?'.
  return base + (base::contains(base, "?") ? "&" : "?") + "service_name=" + base::queryEscape(svc);
}

// --- cache files ----------------------------------------------------------------------

namespace {

// No directory is created here, unlike cacheDir.
base::Result<std::string> legacyCachePath() {
  auto dir = workdir::Path();
  if (!dir) return dir;
  return base::joinPath(*dir, kLegacyFileName);
}

base::Result<std::string> cacheDir() {
  auto dir = workdir::Path();
  if (!dir) return dir;
  std::string path = base::joinPath(base::joinPath(*dir, "cache"), "kelvoturn");
  // mkdirAll runs on every call, so a failure to create the folder fails any path lookup.
  if (auto made = base::mkdirAll(path, base::kDirectory); !made) return base::fail(made.error());
  return path;
}

}  // namespace

base::Result<std::string> cachePathForService(std::string_view service) {
  auto dir = cacheDir();
  if (!dir) return dir;
  return base::joinPath(*dir, sanitizeServiceFileName(service) + ".json");
}

base::Result<CachedConfig> LoadCached() {
  auto path = legacyCachePath();
  if (!path) return base::fail(path.error());
  auto cfg = readConfigFile(*path);
  if (!cfg) {
    // A missing file gives the default configuration with found false; any other read error is
    // returned.
    if (base::isNotExist(cfg.error())) return CachedConfig{defaultKelvoTurnConfig(), false};
    return base::fail(cfg.error());
  }
  if (!*cfg) return CachedConfig{defaultKelvoTurnConfig(), false};
  // Normalising on load makes a file with only the single link look like one with the list.
  SyncVKCallLinkFields(**cfg);
  return CachedConfig{std::move(**cfg), true};
}

base::Result<CachedConfig> LoadCachedForService(std::string_view service) {
  std::string svc = base::trimSpace(service);
  // A blank service uses the default-service file.
  if (svc.empty()) return LoadCached();
  auto path = cachePathForService(svc);
  if (!path) return base::fail(path.error());
  auto cfg = readConfigFile(*path);
  if (!cfg) {
    if (!base::isNotExist(cfg.error())) return base::fail(cfg.error());
    // The default-service file is borrowed only if it was found and its trimmed ServiceName is
    // this service; errors in reading it give the default configuration.
    auto legacy = LoadCached();
    if (legacy && legacy->found && base::trimSpace(legacy->config.ServiceName) == svc) return legacy;
    return CachedConfig{defaultKelvoTurnConfig(), false};
  }
  if (!*cfg) return CachedConfig{defaultKelvoTurnConfig(), false};
  KelvoTurnConfig c = std::move(**cfg);
  SyncVKCallLinkFields(c);
  // A file with no ServiceName is adopted as this service's.
  if (std::string own = base::trimSpace(c.ServiceName); !own.empty() && own != svc) {
    return CachedConfig{defaultKelvoTurnConfig(), false};  // another service's file
  }
  c.ServiceName = svc;
  return CachedConfig{std::move(c), true};
}

base::Result<void> Save(const KelvoTurnConfig& cfg) {
  auto path = legacyCachePath();
  if (!path) return base::fail(path.error());
  return writeConfigFile(*path, cfg);
}

base::Result<void> SaveForService(std::string_view service, const KelvoTurnConfig& cfg) {
  std::string svc = base::trimSpace(service);
  if (svc.empty()) return Save(cfg);
  // A copy is written, so the caller's ServiceName and links stay as they were.
  KelvoTurnConfig copy = cfg;
  copy.ServiceName = svc;
  SyncVKCallLinkFields(copy);
  auto path = cachePathForService(svc);
  if (!path) return base::fail(path.error());
  // The service file is written first; only its failure is reported.
  if (auto r = writeConfigFile(*path, copy); !r) return r;
  (void)Save(copy);  // the default-service file follows the last save; best effort
  return {};
}

// --- fetch ----------------------------------------------------------------------------

FetchResult FetchAndCacheForService(std::string_view service) {
  std::string svc = base::trimSpace(service);
  KelvoTurnConfig fallback = defaultKelvoTurnConfig();
  // Cache errors are ignored, and the fallback is then the default configuration.
  if (auto cached = LoadCachedForService(svc); cached && cached->found) fallback = cached->config;
  // The fallback carries the requested service name even when it came from the defaults.
  if (!svc.empty()) fallback.ServiceName = svc;
  auto failWith = [&](base::Error e) { return FetchResult{fallback, std::move(e)}; };

  http::Request req;
  req.url = ConfigURLForService(svc);
  req.timeout = kFetchTimeout;
  req.maxBody = kMaxConfigBody;
  req.truncateAtMax = true;  // a longer answer is read up to the cap and then fails to decode
  // The bearer token goes only into this header.
  req.headers = {{"Authorization", "Bearer " + KelvoTurnBearer}, {"Accept", "application/json"}};
  auto resp = http::fetch(req);
  // A failed body read and other transport failures differ only in their message; both return the
  // fallback.
  if (!resp && resp.error().is<http::BodyReadFailed>()) {
    return failWith(base::errorf("kelvo-turn config read failed: %w (using local fallback)", resp.error()));
  }
  if (!resp) return failWith(base::errorf("kelvo-turn config fetch failed: %w (using local fallback)", resp.error()));
  if (resp->status < 200 || resp->status > 299) {
    return failWith(base::errorf("kelvo-turn config HTTP %d: %s (using local fallback)", resp->status,
                                 base::truncateBytes(resp->body, kMaxErrorText)));
  }
  auto j = base::parseJson(resp->body);
  // A parse failure and a decode failure are both reported as "decode failed".
  base::Result<KelvoTurnConfig> decoded = j ? KelvoTurnConfig::fromJson(*j) : base::fail(j.error());
  if (!decoded) {
    return failWith(base::errorf("kelvo-turn config decode failed: %w (using local fallback)", decoded.error()));
  }
  KelvoTurnConfig cfg = std::move(*decoded);
  SyncVKCallLinkFields(cfg);
  // Host and listen address are checked after normalising; an empty call-link list is accepted.
  if (cfg.Host.empty() || cfg.LocalListenAddress.empty()) {
    return failWith(base::Error("kelvo-turn config missing required fields (using local fallback)"));
  }
  if (!svc.empty()) cfg.ServiceName = svc;
  // With no requested service, the result is saved under the name the server returned, or in the
  // default-service file when that is blank too.
  std::string saveAs = svc.empty() ? cfg.ServiceName : svc;
  if (auto saved = SaveForService(saveAs, cfg); !saved) {
    // The fetched configuration is still returned here, so a set error does not always mean the
    // fallback was used.
    return FetchResult{cfg, base::errorf("config fetched but cache write failed: %w", saved.error())};
  }
  return FetchResult{cfg, std::nullopt};
}

void RefreshServices(const std::vector<std::string>& services) {
  std::set<std::string> seen;
  for (const auto& s : services) {
    std::string svc = base::trimSpace(s);
    // Names are trimmed before the repeat check, so " a" and "a" are fetched once.
    if (svc.empty() || !seen.insert(svc).second) continue;
    (void)FetchAndCacheForService(svc);
  }
}

base::Result<void> ClearServiceCaches() {
  // cacheDir creates the folder, and ENOENT below then only means it vanished in between.
  auto dir = cacheDir();
  if (!dir) return base::fail(dir.error());
  DIR* d = ::opendir(dir->c_str());
  if (!d) {
    if (errno == ENOENT) return {};
    return base::fail(base::sysError("open", *dir, errno));
  }
  std::vector<std::string> files;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = base::joinPath(*dir, name);
    struct stat st{};
    // lstat skips subdirectories and leaves symbolic links to be removed, not followed; an entry
    // lstat fails on is still removed.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    files.push_back(std::move(path));
  }
  ::closedir(d);
  // Removal failures are ignored, so the call succeeds once the folder has been listed.
  for (const auto& f : files) (void)base::removeFile(f);
  if (auto legacy = legacyCachePath()) (void)base::removeFile(*legacy);
  return {};
}

}  // namespace config
