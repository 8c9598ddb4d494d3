#pragma once
// A session's keys: what one completed handshake gives both sides, with the counters and the
// replay window of its data messages. Shared between the index table and its peer, and held
// by packets in flight while their cipher work runs outside the core's lock.
#include <cstdint>
#include <memory>

#include "util/crypto.h"
#include "wg/noise.h"
#include "wg/replay.h"

namespace tavrin::wg {

struct Peer;

struct Keypair {
  DataAead sendKey;  // set up once here, so that each packet only brings its nonce
  DataAead recvKey;
  uint64_t sendNonce = 0;
  ReplayFilter replay;
  int64_t created = 0;
  bool initiator = false;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  Peer* peer = nullptr;
};
using KeypairPtr = std::shared_ptr<Keypair>;

// Sets the keypair's send and receive keys from a completed handshake, before the keypair
// is shared.
void setKeys(Keypair& kp, Handshake& hs, bool initiator);

}  // namespace tavrin::wg
