#pragma once
// A dialer: how one network reaches destinations, split into its two steps so that callers can
// check where a name leads before connecting to it.
#include <functional>
#include <string_view>
#include <vector>

#include "net/addr.h"
#include "net/conn.h"
#include "net/context.h"

namespace tavrin {

using lookupFunc = std::function<Result<std::vector<IP>>(const Context& ctx, std::string_view host)>;

struct Dialer {
  lookupFunc lookup;  // a name to its addresses, in preference order
  dialFunc dial;      // connects to "ip:port" (and, for the host dialer, to "name:port")
};

// The host's own network: lookupIP() and dialTCP(), with no settings of their own.
Dialer hostDialer();

}  // namespace tavrin
