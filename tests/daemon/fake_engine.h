/*
 * Takes the place of the real engine in daemon tests, so that no interface or route is touched.
 * Calls that would change something leave a line of text in calls, while the queries answer from
 * the public fields and leave none. Up and Down keep the set of running networks that IsUp and
 * Interface read, and a test may also fill that set directly. There is no locking here.
 */
#pragma once
// An Engine that records every call and can be told to fail.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace tavrin::testing {

class FakeEngine : public Engine {
 public:
  std::vector<std::string> calls;  // "Up id ip/prefix cidr n", "SyncPeers id n", "Route id on ep pins", ...
  std::set<std::string> up;
  std::vector<Peer> lastPeers;
  Error failUp, failSync, failRoute, failServe;
  std::map<std::string, PeerStat> stats;

  void Down(const Network& n) override {
    calls.push_back("Down " + n.ID);
    up.erase(n.ID);
  }
  bool IsUp(const Network& n) override { return up.count(n.ID) > 0; }
  void Refresh(const Network& n) override { calls.push_back("Refresh " + n.ID); }
  Error Route(const Network& n, bool on, const std::string& ep, const std::vector<std::string>& pins) override {
    std::string c = "Route " + n.ID + (on ? " on " : " off ") + ep;
    for (const auto& p : pins) c += " " + p;
    calls.push_back(c);
    // Only switching on can fail; switching off succeeds even with failRoute set.
    return on ? failRoute : Error();
  }
  Error Serve(const Network& n, const std::string& cidr, bool on) override {
    calls.push_back("Serve " + n.ID + " " + cidr + (on ? " on" : " off"));
    return on ? failServe : Error();
  }
  std::map<std::string, PeerStat> Stats(const Network&) override { return stats; }
  // An id of sixteen "a" gives "tvaaaaaa" while up, and an empty name otherwise.
  std::string Interface(const Network& n) override { return up.count(n.ID) ? "tv" + n.ID.substr(0, 6) : ""; }
  Error SyncPeers(const Network& n, const std::vector<Peer>& peers) override {
    calls.push_back("SyncPeers " + n.ID + " " + std::to_string(peers.size()));
    lastPeers = peers;
    return failSync;
  }
  Error Up(const Network& n, const std::string& ip, int64_t prefix, const std::string& cidr,
           const std::vector<Peer>& peers) override {
    calls.push_back("Up " + n.ID + " " + ip + "/" + std::to_string(prefix) + " " + cidr + " " + std::to_string(peers.size()));
    lastPeers = peers;
    // The call and its peers are already recorded when it fails, but the network does not count as
    // up.
    if (failUp) return failUp;
    up.insert(n.ID);
    return {};
  }
};

}  // namespace tavrin::testing
