#pragma once
// The proxy endpoints of the local API.
#include "daemon/api_frame.h"

namespace tavrin {

// Registers "/proxy-mode", "/proxy-exit" and "/proxy-offer".
void proxyHandlers(Daemon& d, Mux& mux);

}  // namespace tavrin
