// Exit routing and serving of the engine's tunnels: two routes that together cover IPv4 and
// beat the system's default route, after host routes that keep the exit's endpoint and the
// controller on the network the device is really on, and then a route that makes global IPv6
// fail at once: the exit carries IPv4 only, and IPv6 must not quietly go around it. Platform
// commands come from SystemOps.
// The host routes outlive the process, so each is in the engine's route record before it is in
// the system's table, and leaves the record only after it has left the table: a crash in
// between leaves a record of a route that is gone, whose removal at the next start is quiet.
#include <set>

#include "engine/engine_unix.h"

namespace tavrin {
namespace {

bool isIPv4Text(const std::string& s) {
  auto ip = parseIP(s);
  return ip && (ip->is4() || ip->is4in6());
}

}  // namespace

void tunnel::unroute(const SystemOps& sys, RouteRecord& record) {
  if (!routed) return;
  sys.delSplitDefault(name);
  for (const hostRoute& r : pinned) sys.delHostRoute(r.dst, r.gw, r.dev);
  // Last, so that IPv6 never goes out directly while IPv4 still takes the exit.
  sys.delV6Block();
  // A record left listing them costs only a quiet removal at the next start.
  (void)record.set(name, {});
  routed = false;
  routeEP.clear();
  pinned.clear();
}

Error userEngine::Route(const Network& n, bool on, const std::string& endpoint,
                        const std::vector<std::string>& pins) {
  auto tn = get(n);
  if (!tn) return Error("tunnel is not up");
  MutexLock lk(tn->mu);
  if (!on) {
    tn->unroute(sys_, record_);
    return {};
  }
  if (tn->routed && tn->routeEP == endpoint) return {};
  // The routes of an earlier endpoint go first, so the lookups see the system's own routes.
  tn->unroute(sys_, record_);

  std::vector<std::string> candidates;
  auto hp = splitHostPort(endpoint);
  candidates.push_back(hp ? hp->host : endpoint);
  candidates.insert(candidates.end(), pins.begin(), pins.end());

  std::set<std::string> handled;
  std::vector<hostRoute> made;
  auto rollback = [&] {
    for (const hostRoute& r : made) sys_.delHostRoute(r.dst, r.gw, r.dev);
    (void)record_.set(tn->name, {});
  };
  for (const std::string& c : candidates) {
    if (!isIPv4Text(c) || !handled.insert(c).second) continue;
    auto via = sys_.defaultVia(c);
    if (!via) {
      rollback();
      return via.error();
    }
    if (via->dev == tn->name) {
      rollback();
      return Error("refusing to route " + c + " through the tunnel itself");
    }
    std::vector<hostRoute> recorded = made;
    recorded.push_back({c, via->gw, via->dev});
    if (auto err = record_.set(tn->name, recorded)) {
      rollback();
      return err;
    }
    if (auto err = sys_.addHostRoute(c, via->gw, via->dev)) {
      rollback();
      return err;
    }
    made = std::move(recorded);
  }
  if (auto err = sys_.addSplitDefault(tn->name)) {
    sys_.delSplitDefault(tn->name);  // the first half may be in place
    rollback();
    return err;
  }
  // A failed addition made nothing, and a route of that range already there is someone
  // else's: only the split routes and host routes are taken back.
  std::vector<hostRoute> withBlock = made;
  withBlock.push_back(v6BlockEntry());
  Error blockErr = record_.set(tn->name, withBlock);
  if (!blockErr) blockErr = sys_.addV6Block();
  if (blockErr) {
    sys_.delSplitDefault(tn->name);
    rollback();
    return blockErr;
  }
  tn->routed = true;
  tn->routeEP = endpoint;
  tn->pinned = std::move(made);
  return {};
}

void userEngine::Refresh(const Network& n) {
  auto tn = get(n);
  if (!tn) return;
  {
    MutexLock lk(tn->mu);
    tn->unroute(sys_, record_);
  }
  (void)tn->dev->rebind();
}

Error userEngine::Serve(const Network& n, const std::string& cidr, bool on) {
  auto tn = get(n);
  if (!tn) return Error("tunnel is not up");
  MutexLock lk(tn->mu);
  if (auto err = sys_.serveNAT(on, tn->name, cidr, tn->tag, record_)) return err;
  tn->serving = on;
  return {};
}

}  // namespace tavrin
