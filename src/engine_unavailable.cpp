// Stands in for the tunnel engine on builds that have none yet: nothing is
// ever up, and bringing a tunnel up fails with a message saying so.
#include "engine.h"

namespace tavrin {

namespace {

class unavailableEngine final : public Engine {
 public:
  void Down(const Network&) override {}
  bool IsUp(const Network&) override { return false; }
  void Refresh(const Network&) override {}
  Error Route(const Network&, bool, const std::string&, const std::vector<std::string>&) override {
    return Error("tunnel is not up");
  }
  Error Serve(const Network&, const std::string&, bool) override { return Error("tunnel is not up"); }
  std::map<std::string, PeerStat> Stats(const Network&) override { return {}; }
  Error SyncPeers(const Network&, const std::vector<Peer>&) override { return Error("tunnel is not up"); }
  Error Up(const Network&, const std::string&, int64_t, const std::string&, const std::vector<Peer>&) override {
    return Error("tunnels are not available in this build of tavrin (no tunnel engine); update tavrin");
  }
};

}  // namespace

std::unique_ptr<Engine> newEngine() { return std::make_unique<unavailableEngine>(); }

}  // namespace tavrin
