#pragma once
// The daemon's records of proxy-exit listeners.
#include <string>

#include "net/conn.h"

namespace tavrin {

class proxyMode;

// One running proxy-exit listener of a network. Dropping it closes the
// listener, which ends its accept loop; relays already running go on.
struct proxyHost {
  ListenerPtr ln;
  std::string ip;           // the mesh address it was opened for
  proxyMode* pm = nullptr;  // the user-space stack it runs on; none on the host's network

  proxyHost(ListenerPtr l, std::string addr, proxyMode* mode) : ln(std::move(l)), ip(std::move(addr)), pm(mode) {}
  ~proxyHost() {
    if (ln) (void)ln->close();
  }
  proxyHost(const proxyHost&) = delete;
  proxyHost& operator=(const proxyHost&) = delete;
};

}  // namespace tavrin
