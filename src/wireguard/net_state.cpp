#include "wireguard/net_state.h"

namespace wireguard {

std::mutex darwinMu;
DarwinNetState darwinNet;

}  // namespace wireguard
