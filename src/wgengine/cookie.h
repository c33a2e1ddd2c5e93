// mac1, mac2 and the cookie reply. The checker answers for this device (is a message
// meant for us, does it prove its source address); the maker, one per peer, stamps our
// handshake messages and keeps the cookie a peer under load sent us.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/clock.h"
#include "wgengine/crypto.h"

namespace wgengine {

inline constexpr auto kCookieSecretLifetime = std::chrono::seconds(120);
// A cookie is used a little less long than the responder keeps its secret.
inline constexpr auto kCookieUseLifetime = std::chrono::seconds(120 - 5);

class CookieChecker {
 public:
  void setLocalKey(const PublicKey& localPublic);
  // mac1 of a whole handshake message (the last 32 bytes are mac1 and mac2).
  bool checkMac1(Bytes message) const;
  // mac2 against the cookie of the message's source (address bytes and port).
  bool checkMac2(Bytes message, Bytes source);
  // A cookie reply to `message` (whose sender index is `receiverIndex`) into out[64].
  void createReply(std::uint8_t* out, Bytes message, std::uint32_t receiverIndex, Bytes source);

 private:
  void cookieFor(std::uint8_t out[kMacSize], Bytes source);
  mutable std::mutex mu_;
  Secret<kHashSize> mac1Key_;
  Secret<kHashSize> cookieKey_;
  Secret<kHashSize> secret_;
  base::SteadyTime secretBirth_{};
  bool secretValid_ = false;
};

class CookieMaker {
 public:
  void setRemoteKey(const PublicKey& remotePublic);
  // Fills mac1 and mac2 of a handshake message in place.
  void addMacs(MutableBytes message);
  // Takes a cookie reply meant for our last message; false when it does not open.
  bool consumeReply(const std::uint8_t* reply);

 private:
  Secret<kHashSize> mac1Key_;
  Secret<kHashSize> cookieKey_;
  Secret<kMacSize> cookie_;
  base::SteadyTime cookieBirth_{};
  bool hasCookie_ = false;
  std::uint8_t lastMac1_[kMacSize]{};
  bool hasLastMac1_ = false;
};

}  // namespace wgengine
