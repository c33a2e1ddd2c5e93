/*
 * Implements the two MAC fields at the end of handshake messages. CookieChecker, on the receiving
 * side, checks mac1 under a key hashed from the local public key. It checks mac2 under a cookie,
 * which is a MAC of the sender's source made with a random secret renewed after
 * kCookieSecretLifetime; createReply seals that cookie for the sender. CookieMaker, on the sending
 * side, derives its keys from the peer's public key and writes mac2 only while a cookie taken by
 * consumeReply is younger than kCookieUseLifetime.
 */
#include "wgengine/cookie.h"

#include <cstring>

#include "wgengine/messages.h"

namespace wgengine {

namespace {

const std::uint8_t kLabelMac1[] = {'m', 'a', 'c', '1', '-', '-', '-', '-'};
const std::uint8_t kLabelCookie[] = {'c', 'o', 'o', 'k', 'i', 'e', '-', '-'};

void deriveKeys(Secret<kHashSize>& mac1Key, Secret<kHashSize>& cookieKey, const PublicKey& key) {
  hash(mac1Key.data(), {Bytes(kLabelMac1, 8), key});
  hash(cookieKey.data(), {Bytes(kLabelCookie, 8), key});
}

}  // namespace

void CookieChecker::setLocalKey(const PublicKey& localPublic) {
  std::lock_guard lock(mu_);
  deriveKeys(mac1Key_, cookieKey_, localPublic);
}

bool CookieChecker::checkMac1(Bytes message) const {
  // The message ends with mac1 then mac2; mac1 covers everything before both.
  if (message.size() < 2 * kMacSize) return false;
  std::lock_guard lock(mu_);
  std::size_t at = message.size() - 2 * kMacSize;
  std::uint8_t expected[kMacSize];
  mac(expected, mac1Key_, message.first(at));
  return equalConstantTime(expected, message.data() + at, kMacSize);
}

// Runs under mu_, taken by createReply. The secret is made or renewed only here, on demand.
void CookieChecker::cookieFor(std::uint8_t out[kMacSize], Bytes source) {
  base::SteadyTime now = base::clock().steadyNow();
  if (!secretValid_ || now - secretBirth_ >= kCookieSecretLifetime) {
    randomBytes(secret_.data(), secret_.size());
    secretBirth_ = now;
    secretValid_ = true;
  }
  mac(out, secret_, source);
}

bool CookieChecker::checkMac2(Bytes message, Bytes source) {
  if (message.size() < 2 * kMacSize) return false;
  std::lock_guard lock(mu_);
  // A missing or expired secret fails every mac2; no new secret is made here.
  if (!secretValid_ || base::clock().steadyNow() - secretBirth_ >= kCookieSecretLifetime) return false;
  std::uint8_t cookie[kMacSize];
  mac(cookie, secret_, source);
  std::size_t at = message.size() - kMacSize;
  std::uint8_t expected[kMacSize];
  mac(expected, Bytes(cookie, kMacSize), message.first(at));
  wipe(cookie, sizeof cookie);
  return equalConstantTime(expected, message.data() + at, kMacSize);
}

void CookieChecker::createReply(std::uint8_t* out, Bytes message, std::uint32_t receiverIndex, Bytes source) {
  std::lock_guard lock(mu_);
  std::uint8_t cookie[kMacSize];
  cookieFor(cookie, source);
  std::memset(out, 0, msg::kCookieReplySize);
  out[0] = static_cast<std::uint8_t>(MessageType::CookieReply);
  putLE32(out + msg::kCookieReceiver, receiverIndex);
  randomBytes(out + msg::kCookieNonce, kXNonceSize);
  // The mac1 of the message being answered is the associated data; consumeReply opens the reply
  // with its saved lastMac1_.
  const std::uint8_t* mac1 = message.data() + message.size() - 2 * kMacSize;
  xaeadSeal(out + msg::kCookieSealed, cookieKey_, out + msg::kCookieNonce, Bytes(cookie, kMacSize),
            Bytes(mac1, kMacSize));
  wipe(cookie, sizeof cookie);
}

void CookieMaker::setRemoteKey(const PublicKey& remotePublic) {
  deriveKeys(mac1Key_, cookieKey_, remotePublic);
  // A new remote key drops any cookie or mac1 tied to the old one.
  cookie_.clear();
  hasCookie_ = false;
  hasLastMac1_ = false;
}

void CookieMaker::addMacs(MutableBytes message) {
  std::size_t mac1At = message.size() - 2 * kMacSize;
  std::size_t mac2At = message.size() - kMacSize;
  mac(message.data() + mac1At, mac1Key_, Bytes(message.data(), mac1At));
  std::memcpy(lastMac1_, message.data() + mac1At, kMacSize);
  hasLastMac1_ = true;
  if (hasCookie_ && base::clock().steadyNow() - cookieBirth_ < kCookieUseLifetime) {
    mac(message.data() + mac2At, cookie_, Bytes(message.data(), mac2At));
  } else {
    // Without a fresh cookie, mac2 is all zeros.
    std::memset(message.data() + mac2At, 0, kMacSize);
  }
}

bool CookieMaker::consumeReply(const std::uint8_t* reply) {
  if (!hasLastMac1_) return false;
  Secret<kMacSize> cookie;
  if (!xaeadOpen(cookie.data(), cookieKey_, reply + msg::kCookieNonce,
                 Bytes(reply + msg::kCookieSealed, kMacSize + kTagSize), Bytes(lastMac1_, kMacSize))) {
    return false;
  }
  cookie_ = cookie;
  cookieBirth_ = base::clock().steadyNow();
  hasCookie_ = true;
  // Clearing the saved mac1 makes a second reply to the same message fail.
  hasLastMac1_ = false;
  return true;
}

}  // namespace wgengine
