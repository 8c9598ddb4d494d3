/*
 * Computes and checks the two MACs that end a handshake message, and passes cookies between the
 * two sides. createReply() seals a cookie derived from the source and a renewed random secret; the
 * peer opens it in consumeReply(), and its next addMacs() keys the second MAC with it. checkMac2()
 * then derives the cookie again instead of looking it up. Both sides take their keys from the
 * checker's public key, so init() comes first.
 */
#include "wg/cookie.h"

#include <cstring>
#include <string_view>

namespace tavrin::wg {
namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

void labelKey(Key& out, std::string_view label, const Key& pub) {
  hash(out.data(), {reinterpret_cast<const uint8_t*>(label.data()), label.size()}, pub);
}

}  // namespace

void CookieChecker::init(const Key& ourPublic) {
  labelKey(mac1Key_, kLabelMac1, ourPublic);
  labelKey(cookieKey_, kLabelCookie, ourPublic);
}

// len must be at least 2 * kMacLen, as the subtraction is unsigned. With 148 bytes, the MAC covers
// the first 116 and is compared with bytes 116 to 131.
bool CookieChecker::checkMac1(const uint8_t* msg, size_t len) {
  uint8_t m[kMacLen];
  macs_++;
  mac(m, mac1Key_, {msg, len - 2 * kMacLen});
  return constantTimeEqual(m, msg + len - 2 * kMacLen, kMacLen);
}

void CookieChecker::cookieFor(uint8_t out[kMacLen], std::span<const uint8_t> source, int64_t now) {
  if (!secretSet_ || now - secretTime_ >= kCookieRefreshTime) {
    mustRandomBytes(secret_.data(), kKeyLen);
    secretTime_ = now;
    secretSet_ = true;
    // The remembered cookie was made under the old secret, so it must not outlive it.
    lastSourceLen_ = 0;
  }
  if (lastSourceLen_ != 0 && source.size() == lastSourceLen_ &&
      memcmp(source.data(), lastSource_, lastSourceLen_) == 0) {
    memcpy(out, lastCookie_, kMacLen);
    return;
  }
  macs_++;
  mac(out, secret_.b, source);
  // A longer source is computed afresh each time and leaves the remembered one in place.
  if (source.size() <= sizeof lastSource_) {
    memcpy(lastSource_, source.data(), source.size());
    lastSourceLen_ = source.size();
    memcpy(lastCookie_, out, kMacLen);
  }
}

bool CookieChecker::checkMac2(const uint8_t* msg, size_t len, std::span<const uint8_t> source,
                              int64_t now) {
  uint8_t cookie[kMacLen], m[kMacLen];
  cookieFor(cookie, source, now);
  macs_++;
  mac(m, {cookie, kMacLen}, {msg, len - kMacLen});
  return constantTimeEqual(m, msg + len - kMacLen, kMacLen);
}

void CookieChecker::createReply(const uint8_t* msg, size_t len, uint32_t receiver,
                                std::span<const uint8_t> source, int64_t now,
                                MsgCookieReply& out) {
  uint8_t cookie[kMacLen];
  cookieFor(cookie, source, now);
  putLe32(out.type, kCookieReply);
  putLe32(out.receiver, receiver);
  mustRandomBytes(out.nonce, sizeof out.nonce);
  // Binding the reply to the message's mac1 proves that we saw that very message.
  // A failed seal leaves zeros: the reply is then of no use to the peer, and gives nothing away.
  (void)xaeadSeal(cookieKey_.data(), out.nonce, cookie, kMacLen, {msg + len - 2 * kMacLen, kMacLen},
                  out.encCookie);
}

void CookieGenerator::init(const Key& theirPublic) {
  labelKey(mac1Key_, kLabelMac1, theirPublic);
  labelKey(cookieKey_, kLabelCookie, theirPublic);
  hasCookie_ = false;
  hasLastMac1_ = false;
}

void CookieGenerator::addMacs(uint8_t* msg, size_t len, int64_t now) {
  uint8_t* mac1p = msg + len - 2 * kMacLen;
  uint8_t* mac2p = msg + len - kMacLen;
  // Has to come first: the second MAC covers this one too, and consumeReply() needs it to open a
  // reply.
  mac(mac1p, mac1Key_, {msg, len - 2 * kMacLen});
  memcpy(lastMac1_, mac1p, kMacLen);
  hasLastMac1_ = true;
  if (hasCookie_ && now - cookieTime_ < kCookieRefreshTime)
    mac(mac2p, {cookie_, kMacLen}, {msg, len - kMacLen});
  else
    memset(mac2p, 0, kMacLen);
}

bool CookieGenerator::consumeReply(const MsgCookieReply& reply, int64_t now) {
  if (!hasLastMac1_) return false;
  // Opened into a local, so a reply that fails to authenticate leaves the current cookie and its
  // age untouched.
  uint8_t cookie[kMacLen];
  if (!xaeadOpen(cookieKey_.data(), reply.nonce, reply.encCookie, sizeof reply.encCookie,
                 {lastMac1_, kMacLen}, cookie))
    return false;
  memcpy(cookie_, cookie, kMacLen);
  cookieTime_ = now;
  hasCookie_ = true;
  return true;
}

}  // namespace tavrin::wg
