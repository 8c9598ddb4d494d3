#pragma once
// The text of the cross-platform configuration protocol: strict parsing of set operations
// (every value bounded, a bad line rejects the whole operation) and writing of get replies.
#include <cstdint>
#include <string>
#include <string_view>

#include "wg/core.h"

namespace tavrin::wg {

struct UapiError {
  int errnum = 0;  // the errno reported as "errno=N"
  std::string message;
};

// Parses key=value lines up to the end of text or the first empty line.
bool parseSet(std::string_view text, ConfigChange& out, UapiError& err);

// The get reply without the closing "errno=0" line.
std::string formatGet(const CoreStatus& status, uint16_t listenPort, uint32_t fwmark);
// Bytes formatGet's text can still take without moving (it holds the private key): room for
// the protocol's closing "errno=0\n\n".
inline constexpr size_t kGetReplySpare = 16;
// The peer sections of the get reply without their preshared_key lines: what statistics and
// peer lists read, with no key material but the peers' public keys.
std::string formatPeers(const CoreStatus& status);

// An allowed_ip value: a prefix, or a bare address as a host prefix, with the host bits
// cleared. An IPv4-mapped address is refused: which prefix length it means would be a guess.
Result<Prefix> parseAllowedIP(std::string_view text);
// Addresses as get writes them: inet_ntop's forms, which the standard tools print too (they
// differ from IP::str for IPv4-compatible IPv6 addresses such as ::1.2.3.4).
std::string ipText(const IP& ip);
std::string endpointText(const IPPort& ep);
std::string prefixText(const Prefix& p);

std::string keyToHex(const Key& k);
bool keyFromHex(std::string_view hex, Key& out);

}  // namespace tavrin::wg
