#pragma once
// Wire formats of the four WireGuard messages and the protocol's constants.
// Every field is a byte array, so the structs have no padding and no alignment needs.
#include <cstddef>
#include <cstdint>

#include "util/crypto.h"

namespace tavrin::wg {

enum MsgType : uint32_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kData = 4 };

struct MsgInitiation {
  uint8_t type[4];
  uint8_t sender[4];
  uint8_t ephemeral[kKeyLen];
  uint8_t encStatic[kKeyLen + kTagLen];
  uint8_t encTimestamp[12 + kTagLen];
  uint8_t mac1[kMacLen];
  uint8_t mac2[kMacLen];
};
static_assert(sizeof(MsgInitiation) == 148);

struct MsgResponse {
  uint8_t type[4];
  uint8_t sender[4];
  uint8_t receiver[4];
  uint8_t ephemeral[kKeyLen];
  uint8_t encNothing[kTagLen];
  uint8_t mac1[kMacLen];
  uint8_t mac2[kMacLen];
};
static_assert(sizeof(MsgResponse) == 92);

struct MsgCookieReply {
  uint8_t type[4];
  uint8_t receiver[4];
  uint8_t nonce[kXNonceLen];
  uint8_t encCookie[kMacLen + kTagLen];
};
static_assert(sizeof(MsgCookieReply) == 64);

// Whether a datagram is an initiation, a response or a cookie reply: the messages the
// handshake work takes, apart from the data path.
inline bool isHandshakeMessage(const uint8_t* p, size_t len);

// Transport data: type, receiver index, 64-bit counter, then the sealed packet.
constexpr size_t kDataHeaderLen = 16;
constexpr size_t kDataMinLen = kDataHeaderLen + kTagLen;
constexpr size_t kPaddingMultiple = 16;
// Room a sealed packet needs beyond the plaintext: header before it, padding and tag after.
constexpr size_t kDataOverhead = kDataHeaderLen + kPaddingMultiple - 1 + kTagLen;

inline uint32_t getLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline uint64_t getLe64(const uint8_t* p) {
  return uint64_t(getLe32(p)) | uint64_t(getLe32(p + 4)) << 32;
}
inline void putLe64(uint8_t* p, uint64_t v) {
  putLe32(p, uint32_t(v));
  putLe32(p + 4, uint32_t(v >> 32));
}

inline bool isHandshakeMessage(const uint8_t* p, size_t len) {
  if (len < 4) return false;
  switch (getLe32(p)) {
    case kInitiation: return len == sizeof(MsgInitiation);
    case kResponse: return len == sizeof(MsgResponse);
    case kCookieReply: return len == sizeof(MsgCookieReply);
    default: return false;
  }
}

// Protocol timing and limits, in nanoseconds where they are durations.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMillisecond = 1'000'000;
constexpr uint64_t kRekeyAfterMessages = 1ull << 60;
constexpr uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);
constexpr int64_t kRekeyAfterTime = 120 * kSecond;
constexpr int64_t kRejectAfterTime = 180 * kSecond;
constexpr int64_t kRekeyAttemptTime = 90 * kSecond;
constexpr int64_t kRekeyTimeout = 5 * kSecond;
constexpr int64_t kRekeyTimeoutJitterMax = 334 * kMillisecond;
constexpr int64_t kKeepaliveTimeout = 10 * kSecond;
constexpr int64_t kCookieRefreshTime = 120 * kSecond;
constexpr int64_t kHandshakeInitiationRate = kSecond / 50;
constexpr int kMaxTimerHandshakes = int(kRekeyAttemptTime / kRekeyTimeout);

}  // namespace tavrin::wg
