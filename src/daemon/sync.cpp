// The sync loop: every 2 seconds, each network whose interval has passed is
// synced with its controller, its reply decoded and checked (daemon/replies), cached and applied.
#include "daemon/sync.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "daemon/apply.h"
#include "daemon/controller.h"
#include "daemon/lockdown.h"
#include "daemon/proxy.h"
#include "daemon/replies.h"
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

void configured(Daemon& d, Network& n, NetStatus& st, const SyncReply& reply) TAVRIN_REQUIRES(d.mu) {
  if (reply.Interval >= kMinInterval) st.interval = std::chrono::seconds(std::min(reply.Interval, kMaxInterval));

  // A change the file cannot keep is not made (the name, the cache) and shows in the record;
  // the next sync tries again.
  std::string unsaved;
  if (const ReplyNetwork* net = reply.Network.get()) {
    if (!net->Name.empty() && net->Name != n.Name) {
      std::string old = std::exchange(n.Name, net->Name);
      if (Error err = saveState(d)) {
        n.Name = old;
        unsaved = err.message();
      } else {
        st.Name = net->Name;
      }
    }
    st.CIDR = net->CIDR;
  }
  st.Error.clear();

  if (!reply.Authorized) {
    accessDenied(d, n, st);
    noteUnsaved(st, unsaved);
    return;
  }

  std::optional<Config> checked = meshConfig(reply, st.CIDR);
  if (!checked) {
    st.Status = NetState::Error;
    st.Error = "the controller sent an address or range that does not look right; ignoring it";
    noteUnsaved(st, unsaved);
    return;
  }
  Config& c = *checked;
  if (!privateRange(*parsePrefix(c.CIDR))) {
    fprintf(stderr,
            "tavrin: warning: network %s uses the public range %s; use a private range (10/8, 172.16/12, "
            "192.168/16, 100.64/10)\n",
            n.ID.c_str(), c.CIDR.c_str());
    fflush(stderr);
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
  if (r.status == 200) return configured(d, n, st, decodeSyncReply(r.reply));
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
  // After the applies: the rules follow this pass's tunnels, peers and LAN.
  keepLockdown(d);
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
