#pragma once
// The tests that keep an address on this machine: the local API's address, the Host a request
// names, a controller reached over plain HTTP.
#include <string_view>

namespace tavrin {

// "localhost" (lower case), or a loopback IPv4/IPv6 address literal
// (127.0.0.0/8, its IPv4-mapped form, ::1). No brackets, no zone.
bool loopbackHost(std::string_view host);

// host:port or [v6]:port whose host passes loopbackHost. The port is not examined.
bool loopbackAddr(std::string_view addr);

}  // namespace tavrin
