#pragma once
// The one reader of a URL's host: the controller address check, the redirect rule and the
// controller pins all see the same host for the same text.
//
// It reads an absolute URL's scheme and authority the way libcurl's URL parser does (the
// library that then fetches the address), so the host checked is the host contacted: scheme
// letters then "://", at most one user part before "@", a host of no reserved characters, an
// optional decimal port up to 65535, IPv6 literals in brackets with an optional zone, and
// numeric IPv4 forms ("127.1", "0x7f000001") written as the dotted quad they stand for.
#include <string>
#include <string_view>

#include "util/error.h"

namespace tavrin {

struct UrlAuthority {
  std::string scheme;        // lower case
  bool hasUserinfo = false;  // "user[:password]@" came before the host, even an empty one
  std::string host;          // lower case, without brackets; never empty
  std::string writtenHost;   // the host as the text spells it, without brackets and zone
  std::string zone;          // an IPv6 literal's zone ("%25en0" gives "en0"); usually empty
  std::string port;          // the port's digits as written; empty when there is none
};

// The scheme and authority of url; an error when url is not an absolute URL with a host.
Result<UrlAuthority> readUrlAuthority(std::string_view url);

// The host of url as readUrlAuthority reads it; "" when url has none.
std::string urlHost(std::string_view url);

}  // namespace tavrin
