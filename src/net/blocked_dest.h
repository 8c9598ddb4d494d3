#pragma once
// The destinations an exit refuses to reach for its clients, whichever way it carries them: the
// proxy exit checks each address it would dial, the adapter exit's forwarding rules carry the
// same ranges into the kernel. They are the exit host's own and local networks; the exit gives
// its clients the internet and nothing else.
#include <vector>

#include "net/addr.h"

namespace tavrin {

// Loopback, private, link-local, multicast, unspecified (the one address) and shared
// (100.64.0.0/10) ranges, the IPv4 ones first, each with its host bits clear.
const std::vector<Prefix>& blockedRanges();

// True when the address, unmapped, lies in one of blockedRanges().
bool blockedDest(const IP& ip);

}  // namespace tavrin
