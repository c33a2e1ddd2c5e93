// The network journal: every change the program makes to the machine's network (DNS and
// search domains per service, routes, interface addresses, host pins) is written down,
// with what undoes it, before it is made, and crossed out once undone. The record lives
// in memory and, atomically rewritten after each change, in a file of the working
// directory (0600), so that a process killed while connected leaves behind exactly what
// the next start or the emergency restore must put back.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace netjournal {

// The record's layout; a file of another (newer) layout is never replayed or overwritten.
inline constexpr int kFormat = 1;
inline constexpr char kFileName[] = "network-journal.json";

// What a service had before the tunnel's DNS was set ("Empty" for none, else the tool's
// values one per line).
struct DNSEntry {
  std::string service, dns, search;
  bool operator==(const DNSEntry&) const = default;
};
// A route the program added: deleted by family and canonical destination.
struct RouteEntry {
  std::string family;  // "inet" or "inet6"
  std::string dest;    // canonical CIDR, "0.0.0.0/1", "::/1", "203.0.113.10/32"
  std::string iface;   // the interface it went on, "" for a gateway route
  bool operator==(const RouteEntry&) const = default;
};
struct AddressEntry {
  std::string iface, family, address;
  bool operator==(const AddressEntry&) const = default;
};
// A host route pinned through the LAN gateway.
struct PinEntry {
  std::string host, gateway;
  bool operator==(const PinEntry&) const = default;
};
struct DefaultRoute {
  std::string gateway, iface;
  bool operator==(const DefaultRoute&) const = default;
};

struct Record {
  int format = kFormat;
  pid_t pid = 0;
  std::string pidStart;  // the process's start time, so a reused pid is not taken for it
  std::vector<DNSEntry> dns;
  std::vector<RouteEntry> routes;
  std::vector<AddressEntry> addresses;
  std::vector<PinEntry> pins;
  // The physical default route seen before the tunnel came up: a candidate for the
  // default-route guarantee of a replay.
  std::optional<DefaultRoute> defaultRoute;

  // Nothing left to undo (the default route is a hint, not a change).
  bool empty() const { return dns.empty() && routes.empty() && addresses.empty() && pins.empty(); }
  bool operator==(const Record&) const = default;
};

base::Json toJson(const Record& r);
// A record of this layout; an error for damaged JSON, a missing or different "format".
base::Result<Record> fromJson(const base::Json& j);

// The start time of a process as the system reports it; "" when it does not exist.
std::string processStartTag(pid_t pid);
// The process that wrote the record still runs (same pid, same start time).
bool writerAlive(const Record& r);

// What the file holds.
struct FileState {
  enum Kind { Missing, Readable, NotUnderstood } kind = Missing;
  Record record;       // Readable
  std::string reason;  // NotUnderstood: why
};

class Journal {
 public:
  // `path` names the file at each write ("" or an error: memory only). No function:
  // memory only.
  using PathFn = std::function<base::Result<std::string>()>;
  explicit Journal(PathFn path = {});
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The first value saved for a service stays: a second apply without a restore in
  // between would otherwise save the tunnel's own servers as "before".
  void recordDNS(const DNSEntry& e);
  void forgetDNS(std::string_view service);
  void recordRoute(const RouteEntry& e);
  // Every entry of that family and canonical destination.
  void forgetRoute(std::string_view family, std::string_view dest);
  // Every route on the interface: the device went away and took them with it.
  void forgetRoutesOn(std::string_view iface);
  void recordAddress(const AddressEntry& e);
  void forgetAddress(std::string_view iface, std::string_view address);
  void forgetAddressesOn(std::string_view iface);
  void recordPin(const PinEntry& e);
  void forgetPin(std::string_view host);
  void setDefaultRoute(const DefaultRoute& d);

  // A copy of the record.
  Record snapshot();
  // Takes over the entries of a record left by an ended process (its DNS values win:
  // they are the older ones) and writes the file as ours.
  void adopt(const Record& left);
  // Reads the file as it is now.
  FileState readFile();
  // The file is another's (a newer program's, or a running process's): from now on it is
  // neither overwritten nor removed; the record stays in memory only.
  void leaveFileAlone(std::string why);
  // Where the file is; "" for memory only.
  std::string path();

 private:
  void persistLocked();

  PathFn pathFn_;
  std::mutex mu_;
  Record rec_;
  std::string leftAlone_;  // why the file is not ours; "" when it is
  bool warned_ = false;    // a failed write was logged
};

}  // namespace netjournal
