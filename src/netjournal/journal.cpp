/*
 * Keeps a record of the network changes the program made (DNS per service, routes, addresses, host
 * pins and a default route) and mirrors it to a JSON file, so a later start can see what is left
 * to undo. Each record or forget method takes the mutex, edits rec_ and calls persistLocked when
 * the record changed. persistLocked removes the file once the record is empty and does nothing
 * while leaveFileAlone holds a reason. readFile parses the file through fromJson into a FileState,
 * writerAlive tells by pid and start tag whether the writer still runs, and adopt merges a
 * left-over record into the live one.
 */
#include "netjournal/journal.h"

#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"

namespace netjournal {

namespace {

template <typename T>
base::Json list(const std::vector<T>& v, const std::function<base::Json(const T&)>& one) {
  // Starts from an explicit array so an empty vector is written as [] rather than null.
  base::Json out = base::Json::array();
  for (const auto& e : v) out.push_back(one(e));
  return out;
}

// The entries of one list; an entry with a missing or non-text field is an error.
template <typename T>
base::Result<std::vector<T>> entries(const base::Json& j, const char* key, const std::vector<const char*>& fields,
                                     const std::function<T(const std::vector<std::string>&)>& make) {
  std::vector<T> out;
  // An absent list is empty, not an error; a present one must be an array.
  if (!j.contains(key)) return out;
  const auto& arr = j.at(key);
  if (!arr.is_array()) return base::failf("%s is not a list", key);
  for (const auto& e : arr) {
    if (!e.is_object()) return base::failf("an entry of %s is not an object", key);
    std::vector<std::string> values;
    for (const char* f : fields) {
      // Values are collected in the order of `fields`, which is the index order `make` reads; for
      // DNS, v[0] is service, v[1] dns, v[2] search.
      if (!e.contains(f) || !e.at(f).is_string()) return base::failf("an entry of %s has no text %q", key, f);
      values.push_back(e.at(f).get<std::string>());
    }
    out.push_back(make(values));
  }
  return out;
}

}  // namespace

// All four lists are always written, even when empty; default_route only when set.
base::Json toJson(const Record& r) {
  base::Json j = base::Json::object();
  j["format"] = r.format;
  j["pid"] = r.pid;
  j["pid_start"] = r.pidStart;
  j["dns"] = list<DNSEntry>(r.dns, [](const DNSEntry& e) {
    return base::Json{{"service", e.service}, {"dns", e.dns}, {"search", e.search}};
  });
  j["routes"] = list<RouteEntry>(r.routes, [](const RouteEntry& e) {
    return base::Json{{"family", e.family}, {"dest", e.dest}, {"iface", e.iface}};
  });
  j["addresses"] = list<AddressEntry>(r.addresses, [](const AddressEntry& e) {
    return base::Json{{"iface", e.iface}, {"family", e.family}, {"address", e.address}};
  });
  j["pins"] = list<PinEntry>(r.pins, [](const PinEntry& e) {
    return base::Json{{"host", e.host}, {"gateway", e.gateway}};
  });
  if (r.defaultRoute) {
    j["default_route"] = base::Json{{"gateway", r.defaultRoute->gateway}, {"iface", r.defaultRoute->iface}};
  }
  return j;
}

base::Result<Record> fromJson(const base::Json& j) {
  if (!j.is_object()) return base::fail(base::Error("not a JSON object"));
  if (!j.contains("format") || !j.at("format").is_number_integer()) return base::fail(base::Error("no format"));
  Record r;
  r.format = j.at("format").get<int>();
  // Any other format refuses the whole file, which readFile reports as NotUnderstood.
  if (r.format != kFormat) return base::failf("format %d (this program writes %d)", r.format, kFormat);
  // pid and pid_start are optional: a missing or mistyped value leaves the default.
  if (j.contains("pid") && j.at("pid").is_number_integer()) r.pid = static_cast<pid_t>(j.at("pid").get<long long>());
  if (j.contains("pid_start") && j.at("pid_start").is_string()) r.pidStart = j.at("pid_start").get<std::string>();
  auto dns = entries<DNSEntry>(j, "dns", {"service", "dns", "search"},
                               [](const auto& v) { return DNSEntry{v[0], v[1], v[2]}; });
  if (!dns) return base::fail(dns.error());
  auto routes = entries<RouteEntry>(j, "routes", {"family", "dest", "iface"},
                                    [](const auto& v) { return RouteEntry{v[0], v[1], v[2]}; });
  if (!routes) return base::fail(routes.error());
  auto addrs = entries<AddressEntry>(j, "addresses", {"iface", "family", "address"},
                                     [](const auto& v) { return AddressEntry{v[0], v[1], v[2]}; });
  if (!addrs) return base::fail(addrs.error());
  auto pins = entries<PinEntry>(j, "pins", {"host", "gateway"}, [](const auto& v) { return PinEntry{v[0], v[1]}; });
  if (!pins) return base::fail(pins.error());
  r.dns = std::move(*dns);
  r.routes = std::move(*routes);
  r.addresses = std::move(*addrs);
  r.pins = std::move(*pins);
  // A default_route without a text gateway is dropped silently; a missing iface becomes empty.
  if (j.contains("default_route")) {
    const auto& d = j.at("default_route");
    if (d.is_object() && d.contains("gateway") && d.at("gateway").is_string()) {
      r.defaultRoute = DefaultRoute{d.at("gateway").get<std::string>(), d.value("iface", "")};
    }
  }
  return r;
}

bool writerAlive(const Record& r) {
  // A missing or non-positive pid means there is no writer to find.
  if (r.pid <= 0) return false;
  std::string now = processStartTag(r.pid);
  // An empty start tag is taken as no such process running.
  if (now.empty()) return false;
  // A record without a start time cannot tell its writer from a later process with the
  // same pid: a running process with that pid counts as the writer.
  return r.pidStart.empty() || now == r.pidStart;
}

Journal::Journal(PathFn path) : pathFn_(std::move(path)) {
  // The journal stamps itself with this process's pid and start tag, which writerAlive later
  // compares.
  rec_.pid = ::getpid();
  rec_.pidStart = processStartTag(rec_.pid);
}

std::string Journal::path() {
  // An empty path means "no file", which readFile treats as nothing stored.
  if (!pathFn_) return "";
  auto p = pathFn_();
  return p ? *p : "";
}

// Callers hold mu_. While leftAlone_ holds a reason, the file is neither written nor removed.
void Journal::persistLocked() {
  if (!pathFn_ || !leftAlone_.empty()) return;
  auto p = pathFn_();
  base::Result<void> written;
  if (!p) {
    written = base::fail(p.error());
  } else if (rec_.empty()) {
    // Nothing left to undo: no file, so the next start has nothing to replay.
    written = base::removeFile(*p);
  } else {
    written = base::writeFileAtomic(*p, base::marshalIndent(toJson(rec_)) + "\n", base::kPrivateFile);
  }
  if (!written) {
    // Warns once per run of failures; the next successful write rearms the warning.
    if (!warned_) base::logf("wireguard: network journal not written: %v", written.error());
    warned_ = true;
    return;
  }
  warned_ = false;
}

void Journal::recordDNS(const DNSEntry& e) {
  std::lock_guard lock(mu_);
  // One entry per service: a second record for a service already held keeps the first entry.
  if (std::ranges::any_of(rec_.dns, [&](const DNSEntry& d) { return d.service == e.service; })) return;
  rec_.dns.push_back(e);
  persistLocked();
}

void Journal::forgetDNS(std::string_view service) {
  std::lock_guard lock(mu_);
  if (std::erase_if(rec_.dns, [&](const DNSEntry& d) { return d.service == service; }) > 0) persistLocked();
}

void Journal::recordRoute(const RouteEntry& e) {
  std::lock_guard lock(mu_);
  // Routes are compared whole, so only an exact duplicate is skipped.
  if (std::ranges::find(rec_.routes, e) != rec_.routes.end()) return;
  rec_.routes.push_back(e);
  persistLocked();
}

void Journal::forgetRoute(std::string_view family, std::string_view dest) {
  std::lock_guard lock(mu_);
  if (std::erase_if(rec_.routes, [&](const RouteEntry& r) { return r.family == family && r.dest == dest; }) > 0) {
    persistLocked();
  }
}

void Journal::forgetRoutesOn(std::string_view iface) {
  std::lock_guard lock(mu_);
  // An empty interface name erases nothing.
  if (iface.empty()) return;
  if (std::erase_if(rec_.routes, [&](const RouteEntry& r) { return r.iface == iface; }) > 0) persistLocked();
}

void Journal::recordAddress(const AddressEntry& e) {
  std::lock_guard lock(mu_);
  if (std::ranges::find(rec_.addresses, e) != rec_.addresses.end()) return;
  rec_.addresses.push_back(e);
  persistLocked();
}

void Journal::forgetAddress(std::string_view iface, std::string_view address) {
  std::lock_guard lock(mu_);
  if (std::erase_if(rec_.addresses, [&](const AddressEntry& a) { return a.iface == iface && a.address == address; }) >
      0) {
    persistLocked();
  }
}

void Journal::forgetAddressesOn(std::string_view iface) {
  std::lock_guard lock(mu_);
  if (std::erase_if(rec_.addresses, [&](const AddressEntry& a) { return a.iface == iface; }) > 0) persistLocked();
}

void Journal::recordPin(const PinEntry& e) {
  std::lock_guard lock(mu_);
  // Pins are keyed by host: a new gateway replaces the old entry; an identical pin writes nothing.
  auto it = std::ranges::find_if(rec_.pins, [&](const PinEntry& p) { return p.host == e.host; });
  if (it != rec_.pins.end()) {
    if (*it == e) return;
    *it = e;
  } else {
    rec_.pins.push_back(e);
  }
  persistLocked();
}

void Journal::forgetPin(std::string_view host) {
  std::lock_guard lock(mu_);
  if (std::erase_if(rec_.pins, [&](const PinEntry& p) { return p.host == host; }) > 0) persistLocked();
}

void Journal::setDefaultRoute(const DefaultRoute& d) {
  std::lock_guard lock(mu_);
  if (rec_.defaultRoute == d) return;
  rec_.defaultRoute = d;
  // Only a hint: written with the next change rather than on its own.
  if (!rec_.empty()) persistLocked();
}

// Returns a copy taken under the lock, so callers read it without holding mu_.
Record Journal::snapshot() {
  std::lock_guard lock(mu_);
  return rec_;
}

// Merges a record left by an earlier run: its DNS entries replace live ones for the same service,
// routes and addresses are added unless already present, a pin is added only for a host not yet
// pinned, and its default route is taken only when none is set. The file is always rewritten
// afterwards.
void Journal::adopt(const Record& left) {
  std::lock_guard lock(mu_);
  for (const auto& d : left.dns) {
    auto it = std::ranges::find_if(rec_.dns, [&](const DNSEntry& x) { return x.service == d.service; });
    if (it != rec_.dns.end()) *it = d;
    else rec_.dns.push_back(d);
  }
  for (const auto& r : left.routes) {
    if (std::ranges::find(rec_.routes, r) == rec_.routes.end()) rec_.routes.push_back(r);
  }
  for (const auto& a : left.addresses) {
    if (std::ranges::find(rec_.addresses, a) == rec_.addresses.end()) rec_.addresses.push_back(a);
  }
  for (const auto& p : left.pins) {
    if (std::ranges::none_of(rec_.pins, [&](const PinEntry& x) { return x.host == p.host; })) rec_.pins.push_back(p);
  }
  if (!rec_.defaultRoute && left.defaultRoute) rec_.defaultRoute = left.defaultRoute;
  persistLocked();
}

FileState Journal::readFile() {
  FileState st;
  std::string p = path();
  // A missing path or file leaves the FileState as default-constructed.
  if (p.empty() || !base::exists(p)) return st;
  auto text = base::readOwnFile(p);
  if (!text) {
    st.kind = FileState::NotUnderstood;
    st.reason = text.error().message();
    return st;
  }
  auto j = base::parseJson(*text);
  if (!j) {
    st.kind = FileState::NotUnderstood;
    st.reason = "damaged JSON: " + j.error().message();
    return st;
  }
  auto rec = fromJson(*j);
  if (!rec) {
    st.kind = FileState::NotUnderstood;
    st.reason = rec.error().message();
    return st;
  }
  st.kind = FileState::Readable;
  st.record = std::move(*rec);
  return st;
}

// Setting a non-empty reason stops every later write and removal; an empty reason lets writing
// resume with the next change, since nothing is written here.
void Journal::leaveFileAlone(std::string why) {
  std::lock_guard lock(mu_);
  leftAlone_ = std::move(why);
}

}  // namespace netjournal
