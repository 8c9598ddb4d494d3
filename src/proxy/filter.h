#pragma once
// Which clients may use a proxy listener, judged by their remote address.
#include <functional>
#include <optional>
#include <string_view>

#include "net/addr.h"

namespace tavrin {

// Decides from a client's remote address whether it may use a listener.
using accessFilter = std::function<bool(const Addr& remote)>;

// A filter that admits clients from inside the CIDR (surrounding white space is ignored) and,
// when the text is not a CIDR, nobody.
accessFilter onlyFrom(std::string_view cidr);

// The IP of a connection's remote address, unmapped; none when it has no IP.
std::optional<IP> addrIP(const Addr& addr);

}  // namespace tavrin
