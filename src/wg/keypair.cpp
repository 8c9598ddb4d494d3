/*
 * Moves a finished handshake's two transport keys into a keypair's ciphers, which wipes the
 * handshake.
 */
#include "wg/keypair.h"

namespace tavrin::wg {

void setKeys(Keypair& kp, Handshake& hs, bool initiator) {
  SecretBytes send, recv;
  deriveKeys(hs, initiator, send, recv);
  kp.sendKey.setKey(send.data(), DataAead::Use::Seal);
  kp.recvKey.setKey(recv.data(), DataAead::Use::Open);
}

}  // namespace tavrin::wg
