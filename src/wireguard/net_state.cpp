/*
 * The DarwinNet constructor and its state accessors; each accessor holds mu only while it copies
 * or stores fields.
 */
#include "wireguard/net_state.h"

namespace wireguard {

// A null journal is replaced by a fresh one, so journal() can always dereference journal_.
DarwinNet::DarwinNet(std::shared_ptr<netjournal::Journal> journal)
    : journal_(journal ? std::move(journal) : std::make_shared<netjournal::Journal>()) {}

DarwinNetState DarwinNet::state() {
  std::lock_guard lock(mu);
  return st_;
}

void DarwinNet::setSavedDefaultRoute(const darwinSavedDefault& d) {
  std::lock_guard lock(mu);
  st_.savedDefaultRoute = d;
}

void DarwinNet::setTracked(std::vector<std::string> routes, std::string iface) {
  std::lock_guard lock(mu);
  st_.trackedRoutes = std::move(routes);
  st_.trackedIface = std::move(iface);
}

}  // namespace wireguard
