// The macOS network state of one tunnel manager, and every operation that changes it:
// the routes the last interface configuration added, the physical default route seen
// before a tunnel came up, the last restore warning, the DNS settings to put back, and
// the journal in which every change is written down before it is made. The tunnel
// manager owns one and passes it to the embedded tunnel; its lock is held only to copy,
// store or clear fields, never while a tool runs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netjournal/journal.h"
#include "wireguard/conf.h"

namespace wireguard {

struct darwinSavedDefault {
  std::string Gateway;  // as `route` printed it
  std::string Iface;
};

struct DarwinNetState {
  // Routes the last successful applyNetDarwin added (split halves, not 0.0.0.0/0), and
  // the interface they went on.
  std::vector<std::string> trackedRoutes;
  std::string trackedIface;
  // The last physical default route seen by a snapshot; never cleared.
  std::optional<darwinSavedDefault> savedDefaultRoute;
  // The error text of the last failed restoreDarwinNetwork.
  std::string lastNetworkWarning;
  // What each service had before applyDarwinDNS ("Empty" for none).
  std::map<std::string, std::string> savedDNS;
  std::map<std::string, std::string> savedSearch;
  bool dnsSaved = false;
};

class DarwinNet {
 public:
  // No journal given: one kept in memory only.
  explicit DarwinNet(std::shared_ptr<netjournal::Journal> journal = nullptr);
  DarwinNet(const DarwinNet&) = delete;
  DarwinNet& operator=(const DarwinNet&) = delete;

  netjournal::Journal& journal() { return *journal_; }
  const std::shared_ptr<netjournal::Journal>& journalPtr() const { return journal_; }

  // Interface addresses, MTU and tunnel routes (net_iface.cpp).
  // Fails with "config has no Address= lines" without addresses, else applyNetDarwin.
  base::Result<void> applyNetConfig(std::string_view iface, const ParsedConf& conf);
  base::Result<void> applyNetDarwin(std::string_view iface, const ParsedConf& conf);
  // With a config: clearNetDarwin. Without: the network restore for the interface only.
  base::Result<void> clearNetConfig(std::string_view iface, const ParsedConf* conf);
  base::Result<void> clearNetDarwin(std::string_view iface, const ParsedConf& conf);
  void removeDarwinAddrs(std::string_view iface, const ParsedConf* conf);

  // Default-route safety and the network restores (net_restore.cpp).
  void snapshotDarwinDefaultRoute();
  // Fails with a ToolError "wg_needs_admin" when no usable default can be restored.
  base::Result<void> ensureDarwinDefaultRoute(bool promptAllowed);
  // DNS, split halves, the interface's routes, then the default route.
  base::Result<void> restoreDarwinNetwork(std::string_view iface, bool promptAllowed);
  // Emergency restore: tracked routes, split halves, utun0..utun15, with the prompt
  // allowed, then whatever the journal still holds.
  base::Result<void> RestoreDarwinNetwork();
  std::string LastDarwinNetworkWarning();

  // DNS through network services (net_dns.cpp).
  // Sets the addresses among `entries` on every enabled service and saves what each had.
  base::Result<void> applyDarwinDNS(const std::vector<std::string>& entries);
  // Puts the saved DNS servers and search domains back and forgets them.
  void restoreDarwinDNS();

  // Route deletions that cross out what the journal holds (net_journal.cpp).
  void clearDarwinSplitDefaultRoutes(bool promptAllowed);
  void clearDarwinIfaceRoutes(std::string_view iface);
  void clearDarwinIfaceRoutesElevated(std::string_view iface);
  base::Result<void> deleteDarwinRoute(std::string_view destination, std::string_view iface);

  // A journal left by an ended process: taken over and undone (DNS back, routes, pins
  // and split defaults deleted, the default route guaranteed). A file this program does
  // not understand, or one of a running process, is left alone with a log line. `when`
  // names the caller in the log ("start", "emergency").
  void replayLeftJournal(std::string_view when, bool promptAllowed);
  // Undoes everything the journal holds; what fails stays in it.
  base::Result<void> undoJournal(bool promptAllowed);

  // Copies of the state, for the emergency log and for tests.
  DarwinNetState state();
  void setSavedDefaultRoute(const darwinSavedDefault& d);
  void setTracked(std::vector<std::string> routes, std::string iface);

 private:
  void forgetRouteText(std::string_view family, std::string_view dest);
  // The commands that would undo what is still left (journal entries, a missing default
  // route), for one administrator prompt.
  std::vector<std::vector<std::string>> adminBatch();
  // Undoes the entries of `rec`, crossing each out of the journal once undone; the first
  // failure, when there is one.
  std::optional<base::Error> undoEntries(const netjournal::Record& rec, bool promptAllowed);

  std::mutex mu;
  DarwinNetState st_;
  std::shared_ptr<netjournal::Journal> journal_;
};

}  // namespace wireguard
