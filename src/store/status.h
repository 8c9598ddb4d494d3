#pragma once
// The live status records of the joined networks, as the daemon keeps them
// and serves them on /status, and as the command line reads them back. Each
// record's fields are listed once, in its field table, in JSON order.
#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "store/words.h"
#include "util/fields.h"

namespace tavrin {

struct PeerSt {
  std::string Name, OS, IP, Endpoint;
  bool Online = false;
  bool Direct = false;
  int64_t Handshake = 0;
  int64_t Rx = 0;
  int64_t Tx = 0;
};

struct ExitNode {
  std::string DeviceID;
  std::string Name;
  bool Online = false;
};

// The live status of one network.
struct NetStatus {
  std::string ID, Name;
  NetState Status = NetState::RequestingConfiguration;
  std::string Controller, Device, IP, CIDR, Interface, Error;
  std::vector<PeerSt> Peers;
  bool ExitOffer = false;
  SubState ExitOfferState = SubState::None;
  std::string ExitVia, ExitDefault, ExitEffective;
  SubState ExitState = SubState::None;
  std::vector<ExitNode> ExitNodes;
  NetMode Mode = NetMode::Adapter;
  std::string ProxyAddr, ProxyVia;
  SubState ProxyState = SubState::None;
  std::vector<ExitNode> ProxyNodes;
  bool ProxyOffer = false;
  SubState ProxyOfferState = SubState::None;
  // Lockdown holds: the user asked for it and an exit is chosen, so the internet goes through the
  // exit or nowhere.
  bool Lockdown = false;

  // Kept by the sync loop; never written.
  std::chrono::steady_clock::time_point lastSync{};  // when the last sync ended
  // Sync at the next pass whatever the interval says: a new record, a refresh, a changed
  // setting. A flag, not a zero lastSync, as the steady clock's zero is the boot and a machine
  // up for less than the interval would never get there.
  bool syncDue = true;
  std::chrono::seconds interval{0};  // zero until the first sync
  std::chrono::steady_clock::time_point goneAt{};
};

template <>
struct RecordFields<PeerSt> {
  static constexpr std::tuple list{
      field("name", &PeerSt::Name),     field("os", &PeerSt::OS),
      field("ip", &PeerSt::IP),         field("endpoint", &PeerSt::Endpoint),
      field("online", &PeerSt::Online), field("direct", &PeerSt::Direct),
      field("last_handshake", &PeerSt::Handshake),
      field("rx", &PeerSt::Rx),         field("tx", &PeerSt::Tx),
  };
};

template <>
struct RecordFields<ExitNode> {
  static constexpr std::tuple list{
      field("device_id", &ExitNode::DeviceID),
      field("name", &ExitNode::Name),
      field("online", &ExitNode::Online),
  };
};

template <>
struct RecordFields<NetStatus> {
  static constexpr std::tuple list{
      field("id", &NetStatus::ID),
      field("name", &NetStatus::Name),
      field("status", &NetStatus::Status),
      field("controller", &NetStatus::Controller),
      field("device", &NetStatus::Device),
      field("ip", &NetStatus::IP),
      field("cidr", &NetStatus::CIDR),
      field("interface", &NetStatus::Interface),
      field("error", &NetStatus::Error, IfEmpty::Omit),
      listField("peers", &NetStatus::Peers, "peer"),
      field("exit_offer", &NetStatus::ExitOffer),
      field("exit_offer_state", &NetStatus::ExitOfferState),
      field("exit_via", &NetStatus::ExitVia),
      field("exit_default", &NetStatus::ExitDefault),
      field("exit_effective", &NetStatus::ExitEffective),
      field("exit_state", &NetStatus::ExitState),
      listField("exit_nodes", &NetStatus::ExitNodes, "exit node", IfEmpty::Null),
      field("mode", &NetStatus::Mode),
      field("proxy_addr", &NetStatus::ProxyAddr),
      field("proxy_via", &NetStatus::ProxyVia),
      field("proxy_state", &NetStatus::ProxyState),
      listField("proxy_nodes", &NetStatus::ProxyNodes, "proxy node", IfEmpty::Null),
      field("proxy_offer", &NetStatus::ProxyOffer),
      field("proxy_offer_state", &NetStatus::ProxyOfferState),
      field("lockdown", &NetStatus::Lockdown, IfEmpty::Omit),
  };
};

}  // namespace tavrin
