// apply: one network brought into line with its configuration, and the
// outcome written into its status record.
#include "daemon/apply.h"

#include <ctime>

#include "daemon/pins.h"
#include "daemon/proxy.h"
#include "engine/route.h"

namespace tavrin {

namespace {

// Settles which peer is the network's exit, then either hands over to proxy mode or drives the
// engine through tunnel, route, serving and proxy hosting, in that order. Outcomes go into the
// status record as each step ends. A tunnel failure stops the pass, while a route or serving
// failure is recorded and the pass goes on. Peer rows come last, from the engine's statistics.
constexpr int64_t kDirectWithin = 180;  // seconds since the last handshake

}  // namespace

std::vector<PeerSt> peerRows(const std::vector<Peer>& peers, const std::map<std::string, PeerStat>& stats) {
  int64_t now = static_cast<int64_t>(time(nullptr));
  std::vector<PeerSt> rows;
  rows.reserve(peers.size());
  for (const Peer& p : peers) {
    PeerSt row{p.Name, p.OS, p.IP, p.Endpoint, p.Online};
    if (auto s = stats.find(p.PublicKey); s != stats.end()) {
      row.Handshake = s->second.Handshake;
      row.Rx = s->second.Rx;
      row.Tx = s->second.Tx;
    }
    // A handshake of 0 never counts as direct; an age of 179 seconds does, 180 does not.
    row.Direct = row.Handshake > 0 && now - row.Handshake < kDirectWithin;
    rows.push_back(std::move(row));
  }
  return rows;
}

void apply(Daemon& d, Network& n, NetStatus& st, const Config& c) {
  std::vector<Peer> peers = c.Peers;

  std::string effective = n.ExitVia == kExitFollowNetwork ? c.DefaultExit : n.ExitVia;
  // A device cannot be its own exit, so a choice naming this device counts as no exit.
  if (effective == deviceID(d.store.identity.PublicKey)) effective.clear();

  st.ExitNodes.clear();
  st.ExitOffer = n.ExitOffer;
  st.ExitVia = n.ExitVia;
  st.ExitDefault = c.DefaultExit;
  st.ExitEffective = effective;
  st.ExitState = SubState::None;

  // Points into the local copy of the peers: setting AllowDefault through it reaches the engine
  // calls below but leaves c untouched.
  Peer* chosen = nullptr;
  for (Peer& p : peers) {
    if (!p.Exit) continue;
    st.ExitNodes.push_back(ExitNode{p.DeviceID, p.Name, p.Online});
    if (!effective.empty() && p.DeviceID == effective) chosen = &p;
  }
  if (!effective.empty()) {
    if (!chosen) {
      st.ExitState = SubState::Unavailable;
    } else if (!chosen->Endpoint.empty()) {
      chosen->AllowDefault = true;
    } else {
      st.ExitState = SubState::Waiting;
      // With no endpoint to route to, clearing the choice sends the route step below into its off
      // branch.
      chosen = nullptr;
    }
  }

  st.Lockdown = n.Lockdown;
  st.Mode = modeOf(n.Mode);
  st.ProxyVia = n.ProxyVia;
  st.ProxyOffer = n.ProxyOffer;
  st.ProxyNodes.clear();
  for (const Peer& p : peers)
    if (p.Proxy) st.ProxyNodes.push_back(ExitNode{p.DeviceID, p.Name, p.Online});

  if (st.Mode == NetMode::Proxy) return applyProxyMode(d, n, st, c, peers);

  st.ProxyAddr.clear();
  st.ProxyState = SubState::None;
  st.Interface = interfaceName(n.ID);
  closeProxyClient(d, n.ID);

  // SyncPeers takes no address, so a changed IP needs the tunnel taken down first, letting the
  // next line bring it up with the new one.
  if (d.eng->IsUp(n) && !st.IP.empty() && st.IP != c.IP) d.eng->Down(n);
  Error err = d.eng->IsUp(n) ? d.eng->SyncPeers(n, peers) : d.eng->Up(n, c.IP, c.Prefix, c.CIDR, peers);
  if (err) {
    st.Status = NetState::Error;
    st.Error = err.message();
    return;
  }
  st.IP = c.IP;
  st.Status = NetState::OK;

  if (chosen) {
    if (Error rerr = d.eng->Route(n, true, chosen->Endpoint, controllerPins(n))) {
      st.ExitState = SubState::Error;
      st.Error = rerr.message();
    } else {
      st.ExitState = SubState::Active;
    }
  } else {
    (void)d.eng->Route(n, false, "", {});
  }

  // Serving takes both the user's offer and the owner's approval: an approval the user never
  // asked for shares nothing, and withdrawing the offer ends serving whatever the controller says.
  st.ExitOfferState = SubState::None;
  if (n.ExitOffer && c.ExitServe) {
    if (Error serr = d.eng->Serve(n, c.CIDR, true)) {
      st.ExitOfferState = SubState::Error;
      st.Error = serr.message();
    } else {
      st.ExitOfferState = SubState::Serving;
    }
  } else {
    (void)d.eng->Serve(n, c.CIDR, false);
    if (n.ExitOffer) st.ExitOfferState = SubState::Waiting;
  }

  hostProxy(d, n, st, c, nullptr);

  st.Peers = peerRows(peers, d.eng->Stats(n));
}

}  // namespace tavrin
