#pragma once
// The controller's replies as records: each reply is decoded once, from its field table, into
// one of the records below, and the checks on what it says sit beside it. Nothing else in the
// daemon reads a reply's members.
//
// The reading is lenient, member by member: a key matches only as written (case counts); a
// missing member, null or a value of another type leaves the field at its default; numbers
// drop their fraction and saturate at the int64 range; a nested record is read only from an
// object and a list only from a list, whose elements that are not objects are skipped. A reply
// that is not an object reads as all defaults.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/state.h"
#include "util/fields.h"
#include "util/json.h"
#include "util/secret.h"

namespace tavrin {

// The network as a reply names it.
struct ReplyNetwork {
  std::string Name;
  std::string CIDR;
};

// One member of a sync reply's peer list, as the controller describes it.
struct ReplyPeer {
  std::string Name;
  std::string PublicKey;
  std::string IP;
  std::string Endpoint;
  bool Online = false;
  std::string DeviceID;
  bool ExitNode = false;
  bool Proxy = false;
  std::string OS;
};

// The reply to POST /api/v1/sync with status 200.
struct SyncReply {
  bool Authorized = false;  // only the value true grants access
  int64_t Interval = 0;     // seconds; 0 when not a number
  std::unique_ptr<ReplyNetwork> Network;  // absent unless "network" is an object
  std::string IP;
  int64_t Prefix = 24;  // 24 unless "prefix" is a number
  bool ExitNode = false;
  std::string DefaultExit;
  bool ProxyServe = false;
  std::vector<ReplyPeer> Peers;
};

// The reply to POST /api/v1/join with status 200.
struct JoinReply {
  Secret Token;  // the device's bearer credential for its syncs
  std::unique_ptr<ReplyNetwork> Network;  // absent unless "network" is an object
};

template <>
struct RecordFields<ReplyNetwork> {
  static constexpr std::tuple list{
      field("name", &ReplyNetwork::Name),
      field("cidr", &ReplyNetwork::CIDR),
  };
};

template <>
struct RecordFields<ReplyPeer> {
  static constexpr std::tuple list{
      field("name", &ReplyPeer::Name),         field("public_key", &ReplyPeer::PublicKey),
      field("ip", &ReplyPeer::IP),             field("endpoint", &ReplyPeer::Endpoint),
      field("online", &ReplyPeer::Online),     field("device_id", &ReplyPeer::DeviceID),
      field("exit_node", &ReplyPeer::ExitNode), field("proxy", &ReplyPeer::Proxy),
      field("os", &ReplyPeer::OS),
  };
};

template <>
struct RecordFields<SyncReply> {
  static constexpr std::tuple list{
      field("authorized", &SyncReply::Authorized),
      field("interval", &SyncReply::Interval),
      field("network", &SyncReply::Network),
      field("ip", &SyncReply::IP),
      field("prefix", &SyncReply::Prefix),
      field("exit_node", &SyncReply::ExitNode),
      field("default_exit", &SyncReply::DefaultExit),
      field("proxy_serve", &SyncReply::ProxyServe),
      listField("peers", &SyncReply::Peers, "peer"),
  };
};

template <>
struct RecordFields<JoinReply> {
  static constexpr std::tuple list{
      field("token", &JoinReply::Token),
      field("network", &JoinReply::Network),
  };
};

SyncReply decodeSyncReply(const Json& reply);
JoinReply decodeJoinReply(const Json& reply);

// The configuration a granted sync reply describes, in the range cidr (the network's, as last
// named): nothing when the range does not parse, the address is not an IPv4 address inside it
// or the prefix is outside 8..30. Peers whose key, address or endpoint fail validPeerFields are
// left out, without a message; the others keep their order, their names cleaned to 64
// characters and their OS names to 32.
std::optional<Config> meshConfig(const SyncReply& reply, const std::string& cidr);

}  // namespace tavrin
