/*
 * Builds the Dialer that resolves and connects through the host's network.
 */
#include "net/dialer.h"

#include "net/resolve.h"
#include "net/tcp.h"

namespace tavrin {

Dialer hostDialer() { return Dialer{lookupIP, dialTCP}; }

}  // namespace tavrin
