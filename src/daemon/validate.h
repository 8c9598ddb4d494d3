#pragma once
// Checks on what a controller sends before any of it is used.
#include <cstddef>
#include <string>
#include <string_view>

#include "net/addr.h"

namespace tavrin {

// A strict dotted-decimal IPv4 address inside the (valid) prefix.
bool validMeshAddress(std::string_view addr, const Prefix& prefix);

// The prefix lies wholly inside 10/8, 172.16/12, 192.168/16 or 100.64/10.
bool privateRange(const Prefix& prefix);

// A Base64 key of 32 bytes, an IPv4 mesh address (inside the prefix when it
// is valid), and an endpoint that is empty or a usable address and port.
bool validPeerFields(std::string_view publicKey, std::string_view ip, std::string_view endpoint, const Prefix& prefix);

// Drops control characters and line/paragraph separators, then keeps at most
// maxChars code points.
std::string cleanText(std::string_view text, size_t maxChars);

}  // namespace tavrin
