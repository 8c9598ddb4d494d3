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
// The peer sections of the get reply without their preshared_key lines: what statistics and
// peer lists read, with no key material but the peers' public keys.
std::string formatPeers(const CoreStatus& status);

std::string keyToHex(const Key& k);
bool keyFromHex(std::string_view hex, Key& out);

}  // namespace tavrin::wg
