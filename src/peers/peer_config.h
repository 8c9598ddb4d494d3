#pragma once
// What adapter tunnels and proxy-mode tunnels share about their peers: the configuration text
// of a peer list, the update that brings a device's peers in line with the list, per-peer
// statistics, and the conversions between the Base64 keys of the records and the hex keys of
// the configuration text.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/state.h"
#include "util/error.h"

namespace tavrin {

struct PeerStat {
  int64_t Handshake = 0;  // seconds since the epoch of the last handshake; 0 for none
  int64_t Rx = 0;
  int64_t Tx = 0;
};

// Base64 key to the 64 lower-case hex digits of the configuration text; "bad key" unless it
// decodes to exactly 32 bytes.
Result<std::string> hexKey(const std::string& b64);
// Hex (either case) to Base64; "" when the text is not hex.
std::string b64Key(const std::string& hex);

// The device lines that set its private key (hex) and listen port, built in one buffer so that
// no partial copy of the key is left behind: the caller wipes it (secureZero) after the set.
std::string privateKeyConf(std::string_view hexPrivateKey, int64_t listenPort);

// A peer's lines of the configuration text; the endpoint only when sendEndpoint and known.
Result<std::string> peerConf(const Peer& p, bool sendEndpoint);

// Per-peer counters from a device's peer text, keyed by Base64 public key. Lines before the
// first peer are not counted; a counter that is not a number reads as 0, one beyond the 64-bit
// range as the nearest limit.
std::map<std::string, PeerStat> parseStats(std::string_view text);

// The peers a get text lists, by their hex keys as written there.
std::set<std::string> peerKeysIn(std::string_view text);

// A device's set and get operations of the configuration protocol.
using configSet = std::function<Error(std::string_view text)>;
using configGet = std::function<Result<std::string>()>;

// Hex keys of the device's peers; empty when the device cannot be read.
std::set<std::string> currentPeersOf(const configGet& get);

// Replaces the device's peers with the list. A peer with a bad key is skipped; the first set
// the device refuses ends the update ("peer NAME: <the device's error>"). An endpoint already
// sent (last: hex key -> endpoint) is not sent again: the device may have followed the peer to
// a new address since, and that is newer than what the controller knows.
Error syncPeersOf(const configSet& set, const configGet& get, std::map<std::string, std::string>& last,
                  const std::vector<Peer>& peers);

}  // namespace tavrin
