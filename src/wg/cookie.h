#pragma once
// MAC1/MAC2 and cookie replies, the protocol's defence against handshake floods.
// Both classes are plain state with an injected clock; the caller serialises access.
#include <cstdint>
#include <span>

#include "util/crypto.h"
#include "wg/messages.h"

namespace tavrin::wg {

// Our side: checks the MACs of incoming handshake messages and makes cookie replies.
class CookieChecker {
 public:
  void init(const Key& ourPublic);
  // msg is a whole initiation or response; the MACs are its last 32 bytes.
  bool checkMac1(const uint8_t* msg, size_t len);
  // source: the sender's address and port as bytes (what the cookie is bound to).
  bool checkMac2(const uint8_t* msg, size_t len, std::span<const uint8_t> source, int64_t now);
  void createReply(const uint8_t* msg, size_t len, uint32_t receiver,
                   std::span<const uint8_t> source, int64_t now, MsgCookieReply& out);
  // MACs computed so far, cookies included.
  uint64_t macs() const { return macs_; }

 private:
  void cookieFor(uint8_t out[kMacLen], std::span<const uint8_t> source, int64_t now);
  uint64_t macs_ = 0;
  // The last cookie made, for its source: a flood comes from few sources.
  uint8_t lastSource_[18] = {};
  size_t lastSourceLen_ = 0;  // 0: none
  uint8_t lastCookie_[kMacLen] = {};
  Key mac1Key_{};
  Key cookieKey_{};
  SecretBytes secret_;
  int64_t secretTime_ = 0;
  bool secretSet_ = false;
};

// A peer's side of it: adds the MACs to what we send it and takes its cookie replies.
class CookieGenerator {
 public:
  void init(const Key& theirPublic);
  void addMacs(uint8_t* msg, size_t len, int64_t now);
  bool consumeReply(const MsgCookieReply& reply, int64_t now);

 private:
  Key mac1Key_{};
  Key cookieKey_{};
  uint8_t cookie_[kMacLen] = {};
  int64_t cookieTime_ = 0;
  bool hasCookie_ = false;
  uint8_t lastMac1_[kMacLen] = {};
  bool hasLastMac1_ = false;
};

}  // namespace tavrin::wg
