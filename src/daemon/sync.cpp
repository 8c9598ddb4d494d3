// The sync loop: every 2 seconds, each network whose interval has passed is
// synced with its controller, its reply validated, cached and applied.
#include "daemon/sync.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>
#include <utility>

#include "daemon/apply.h"
#include "daemon/controller.h"
#include "daemon/proxy.h"
#include "daemon/validate.h"
#include "engine/route.h"
#include "util/thread.h"

namespace tavrin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPassEvery = std::chrono::seconds(2);
constexpr auto kDefaultInterval = std::chrono::seconds(10);
constexpr auto kRefreshGap = std::chrono::seconds(25);
constexpr int64_t kMinInterval = 3;
// Controllers may ask for long intervals, but not for ones that overflow the
// clock or leave a network unsynced for more than a day.
constexpr int64_t kMaxInterval = 24 * 60 * 60;

Peer readPeer(const Json& p) {
  Peer peer;
  peer.Name = replyText(p, "name");
  peer.PublicKey = replyText(p, "public_key");
  peer.IP = replyText(p, "ip");
  peer.Endpoint = replyText(p, "endpoint");
  peer.Online = replyBool(p, "online");
  peer.DeviceID = replyText(p, "device_id");
  peer.Exit = replyBool(p, "exit_node");
  peer.Proxy = replyBool(p, "proxy");
  peer.OS = replyText(p, "os");
  return peer;
}

void unreachable(Daemon& d, Network& n, NetStatus& st, const std::string& why) TAVRIN_REQUIRES(d.mu) {
  st.Status = NetState::ControllerUnreachable;
  st.Error = why;
  if (!n.Cache || d.eng->IsUp(n)) return;
  Config cached = *n.Cache;
  apply(d, n, st, cached);
  st.Status = NetState::ControllerUnreachable;
  st.Error = "controller unreachable, running on the saved configuration";
}

void removed(Daemon& d, Network& n, NetStatus& st) TAVRIN_REQUIRES(d.mu) {
  closeProxy(d, n.ID);
  d.eng->Down(n);
  st.Status = NetState::NotFound;
  st.Error = "removed from network by an administrator";
  st.goneAt = d.now();
  auto& nets = d.store.networks;
  auto it = std::find_if(nets.begin(), nets.end(), [&](const auto& p) { return p.get() == &n; });
  if (it == nets.end()) return;
  size_t at = size_t(it - nets.begin());
  std::unique_ptr<Network> held = std::move(*it);  // n lives as long as this
  nets.erase(it);
  if (Error err = saveState(d)) {
    // A network the file still holds would come back at the next start: it stays until a
    // later sync, told the same, can save its removal.
    nets.insert(nets.begin() + std::ptrdiff_t(at), std::move(held));
    st.Error += "; " + err.message();
    return;
  }
  if (!d.gone) d.gone.emplace();
  (*d.gone)[n.ID] = d.stat[n.ID];
}

// Adds what could not be saved to the record's error text.
void noteUnsaved(NetStatus& st, const std::string& unsaved) {
  if (unsaved.empty()) return;
  st.Error = st.Error.empty() ? unsaved : st.Error + "; " + unsaved;
}

void accessDenied(Daemon& d, Network& n, NetStatus& st) TAVRIN_REQUIRES(d.mu) {
  closeProxy(d, n.ID);
  if (d.eng->IsUp(n)) d.eng->Down(n);
  st.Status = NetState::AccessDenied;
  st.IP.clear();
  st.Peers.clear();
  st.ExitNodes.clear();
  st.ExitState = SubState::None;
  st.ExitOfferState = SubState::None;
}

void configured(Daemon& d, Network& n, NetStatus& st, const Json& reply) TAVRIN_REQUIRES(d.mu) {
  bool present = false;
  int64_t interval = replyInt(reply, "interval", &present);
  if (present && interval >= kMinInterval) st.interval = std::chrono::seconds(std::min(interval, kMaxInterval));

  // A change the file cannot keep is not made (the name, the cache) and shows in the record;
  // the next sync tries again.
  std::string unsaved;
  if (const Json* net = replyObject(reply, "network")) {
    std::string name = replyText(*net, "name");
    if (!name.empty() && name != n.Name) {
      std::string old = std::exchange(n.Name, name);
      if (Error err = saveState(d)) {
        n.Name = old;
        unsaved = err.message();
      } else {
        st.Name = name;
      }
    }
    st.CIDR = replyText(*net, "cidr");
  }
  st.Error.clear();

  auto authorized = reply.find("authorized");
  if (authorized == reply.end() || !authorized->is_boolean() || !authorized->get<bool>()) {
    accessDenied(d, n, st);
    noteUnsaved(st, unsaved);
    return;
  }

  Config c;
  c.CIDR = st.CIDR;
  bool hasPrefix = false;
  int64_t prefix = replyInt(reply, "prefix", &hasPrefix);
  c.Prefix = hasPrefix ? prefix : 24;
  c.IP = replyText(reply, "ip");
  c.ExitServe = replyBool(reply, "exit_node");
  c.DefaultExit = replyText(reply, "default_exit");
  c.ProxyServe = replyBool(reply, "proxy_serve");

  auto range = parsePrefix(c.CIDR);
  if (!range || !validMeshAddress(c.IP, *range) || c.Prefix < 8 || c.Prefix > 30) {
    st.Status = NetState::Error;
    st.Error = "the controller sent an address or range that does not look right; ignoring it";
    noteUnsaved(st, unsaved);
    return;
  }
  if (!privateRange(*range)) {
    fprintf(stderr,
            "tavrin: warning: network %s uses the public range %s; use a private range (10/8, 172.16/12, "
            "192.168/16, 100.64/10)\n",
            n.ID.c_str(), c.CIDR.c_str());
    fflush(stderr);
  }

  if (const Json* peers = replyList(reply, "peers")) {
    for (const auto& item : *peers) {
      if (!item.is_object()) continue;
      Peer p = readPeer(item);
      if (!validPeerFields(p.PublicKey, p.IP, p.Endpoint, *range)) continue;
      p.Name = cleanText(p.Name, 64);
      p.OS = cleanText(p.OS, 32);
      c.Peers.push_back(std::move(p));
    }
  }

  // Records compare equal exactly when their stored texts do (the only field
  // left out of the text, AllowDefault, is never set here), so the state file
  // is rewritten only for a configuration that really changed.
  if (!n.Cache || !(*n.Cache == c)) {
    std::unique_ptr<Config> old = std::exchange(n.Cache, std::make_unique<Config>(c));
    if (Error err = saveState(d)) {
      n.Cache = std::move(old);
      unsaved = err.message();
    }
  }
  apply(d, n, st, c);
  noteUnsaved(st, unsaved);
}

}  // namespace

void syncOne(Daemon& d, Network& n) {
  NetStatus& st = d.status(n);
  Json body = {{"listen_port", n.ListenPort}, {"lan_ip", lanIP()},          {"version", kVersion},
               {"os", controllerOS()},         {"exit_offered", n.ExitOffer}, {"proxy_offered", n.ProxyOffer}};
  CtlReply r = ctl(n, "POST", "/api/v1/sync", &body, n.Token.reveal());
  st.lastSync = d.now();
  st.syncDue = false;
  st.interval = kDefaultInterval;

  if (r.err) return unreachable(d, n, st, r.err.message());
  if (r.status >= 500) return unreachable(d, n, st, "controller error (HTTP " + std::to_string(r.status) + ")");
  if (r.status == 401) return removed(d, n, st);
  if (r.status == 200) return configured(d, n, st, r.reply);
  st.Status = NetState::Error;
  st.Error = errorText(r.reply);
}

LoopState newLoopState(const Daemon& d) { return LoopState{d.now(), lanIP()}; }

void loopPass(Daemon& d, LoopState& ls) {
  MutexLock lk(d.mu);
  auto start = d.now();
  std::string lan = lanIP();
  bool refresh = false;
  if (lan != ls.lastLAN) {
    ls.lastLAN = lan;
    refresh = true;
  } else {
    refresh = start - ls.previousStart > kRefreshGap;
  }
  ls.previousStart = start;
  if (refresh) dropControllerConnections();

  // A sync may remove a network from the store; walk a copy of the list.
  std::vector<Network*> nets;
  for (const auto& n : d.store.networks) nets.push_back(n.get());
  std::set<std::string> present;
  for (Network* n : nets) {
    present.insert(n->ID);
    NetStatus& st = d.status(*n);
    if (refresh) {
      d.eng->Refresh(*n);
      st.syncDue = true;
    }
    if (st.syncDue || d.now() - st.lastSync >= st.interval) syncOne(d, *n);
  }
  for (auto it = d.stat.begin(); it != d.stat.end();) {
    if (!present.count(it->first) && it->second->Status != NetState::NotFound) it = d.stat.erase(it);
    else ++it;
  }
}

Error startSyncLoop(Daemon& d) {
  // A pass runs controller requests (TLS) and the engine's system commands.
  return startTask([&d] {
    LoopState ls = newLoopState(d);
    for (;;) {
      loopPass(d, ls);
      std::this_thread::sleep_for(kPassEvery);
    }
  }, 1 << 20);
}

}  // namespace tavrin
