// The index table: our side's session and handshake numbers, to the peer and keypair each
// stands for.
#include "util/crypto.h"
#include "wg/core_state.h"

namespace tavrin::wg {

uint32_t Core::State::newIndex(Peer* peer, KeypairPtr kp) {
  for (;;) {
    uint32_t i;
    mustRandomBytes(&i, sizeof i);
    if (index.try_emplace(i, IndexEntry{peer, std::move(kp)}).second) return i;
  }
}

void Core::State::dropKeypair(KeypairPtr& kp) {
  if (!kp) return;
  auto it = index.find(kp->localIndex);
  if (it != index.end() && it->second.keypair == kp) index.erase(it);
  kp.reset();
}

void Core::State::dropHandshake(Peer& p) {
  if (p.hs.state != Handshake::State::None) {
    auto it = index.find(p.hs.localIndex);
    if (it != index.end() && !it->second.keypair && it->second.peer == &p) index.erase(it);
  }
  p.hs.clear();
}

void Core::State::dropSessions(Peer& p) {
  dropKeypair(p.previous);
  dropKeypair(p.current);
  dropKeypair(p.next);
  dropHandshake(p);
}

}  // namespace tavrin::wg
