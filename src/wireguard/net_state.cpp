#include "wireguard/net_state.h"

namespace wireguard {

DarwinNet::DarwinNet(std::shared_ptr<netjournal::Journal> journal)
    : journal_(journal ? std::move(journal) : std::make_shared<netjournal::Journal>()) {}

DarwinNetState DarwinNet::state() {
  std::lock_guard lock(mu);
  return st;
}

void DarwinNet::setSavedDefaultRoute(const darwinSavedDefault& d) {
  std::lock_guard lock(mu);
  st.savedDefaultRoute = d;
}

void DarwinNet::setTracked(std::vector<std::string> routes, std::string iface) {
  std::lock_guard lock(mu);
  st.trackedRoutes = std::move(routes);
  st.trackedIface = std::move(iface);
}

}  // namespace wireguard
