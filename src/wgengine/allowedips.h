// Cryptokey routing: which peer owns an address. Longest prefix wins; IPv4 and IPv6 are
// kept apart. Lookups are per packet, so each prefix length is one hash lookup.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace wgengine {

struct IpPrefix {
  int family = 4;  // 4 or 6
  std::array<std::uint8_t, 16> addr{};
  int bits = 0;
  std::string toString() const;
  bool operator==(const IpPrefix&) const = default;
};

// "10.0.0.0/8", "fd00::/64"; the host bits are cleared.
base::Result<IpPrefix> parsePrefix(std::string_view text);

template <class Owner>
class AllowedIps {
 public:
  void insert(const IpPrefix& p, Owner owner);
  void removeOwner(Owner owner);
  void clear() { v4_.clear(); v6_.clear(); }
  // `addr` is 4 or 16 bytes. The owner in the table (no copy: the data path asks per
  // packet), valid until the table changes; null when no prefix covers the address.
  const Owner* lookup(const std::uint8_t* addr, int family) const;
  std::vector<IpPrefix> prefixesOf(Owner owner) const;

 private:
  struct Key {
    std::uint64_t hi = 0, lo = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return std::hash<std::uint64_t>()(k.hi * 0x9e3779b97f4a7c15ULL ^ k.lo); }
  };
  using Table = std::map<int, std::unordered_map<Key, Owner, KeyHash>, std::greater<int>>;
  static Key keyOf(const std::uint8_t* addr, int family, int bits);
  Table& table(int family) { return family == 4 ? v4_ : v6_; }
  const Table& table(int family) const { return family == 4 ? v4_ : v6_; }
  Table v4_, v6_;
};

template <class Owner>
typename AllowedIps<Owner>::Key AllowedIps<Owner>::keyOf(const std::uint8_t* addr, int family, int bits) {
  int len = family == 4 ? 4 : 16;
  std::uint8_t b[16] = {};
  for (int i = 0; i < len; ++i) {
    int keep = bits - i * 8;
    std::uint8_t mask = keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - keep));
    b[i] = addr[i] & mask;
  }
  Key k;
  for (int i = 0; i < 8; ++i) k.hi = (k.hi << 8) | b[i];
  for (int i = 8; i < 16; ++i) k.lo = (k.lo << 8) | b[i];
  return k;
}

template <class Owner>
void AllowedIps<Owner>::insert(const IpPrefix& p, Owner owner) {
  table(p.family)[p.bits][keyOf(p.addr.data(), p.family, p.bits)] = owner;
}

template <class Owner>
void AllowedIps<Owner>::removeOwner(Owner owner) {
  for (Table* t : {&v4_, &v6_}) {
    for (auto it = t->begin(); it != t->end();) {
      std::erase_if(it->second, [&](const auto& kv) { return kv.second == owner; });
      it = it->second.empty() ? t->erase(it) : std::next(it);
    }
  }
}

template <class Owner>
const Owner* AllowedIps<Owner>::lookup(const std::uint8_t* addr, int family) const {
  for (const auto& [bits, entries] : table(family)) {
    auto it = entries.find(keyOf(addr, family, bits));
    if (it != entries.end()) return &it->second;
  }
  return nullptr;
}

template <class Owner>
std::vector<IpPrefix> AllowedIps<Owner>::prefixesOf(Owner owner) const {
  std::vector<IpPrefix> out;
  for (int family : {4, 6}) {
    for (const auto& [bits, entries] : table(family)) {
      for (const auto& [key, o] : entries) {
        if (o != owner) continue;
        IpPrefix p;
        p.family = family;
        p.bits = bits;
        for (int i = 0; i < 8; ++i) p.addr[i] = static_cast<std::uint8_t>(key.hi >> (56 - 8 * i));
        for (int i = 0; i < 8; ++i) p.addr[8 + i] = static_cast<std::uint8_t>(key.lo >> (56 - 8 * i));
        out.push_back(p);
      }
    }
  }
  return out;
}

}  // namespace wgengine
