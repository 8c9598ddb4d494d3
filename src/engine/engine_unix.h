#pragma once
// The engine that runs our own WireGuard device over a system TUN interface for every network
// in adapter mode, and the pieces of it that tests reach directly.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/route.h"
#include "engine/route_record.h"
#include "store/state.h"
#include "tun/tun.h"
#include "util/error.h"
#include "util/mutex.h"
#include "wg/device.h"
#include "wg/udp.h"

namespace tavrin {

// The message for a TUN interface that could not be made, with the next step to take.
Error tunCreateError(const Error& err);

// One running WireGuard device with its interface and routing state.
struct tunnel {
  std::unique_ptr<wg::Device> dev;
  std::string name;  // the TUN interface, as the system named it
  // Guards what follows; serialises peer, route and serving changes. Taken before the serving
  // lock (serve_linux.cpp) and the route record's.
  Mutex mu;
  std::map<std::string, std::string> last TAVRIN_GUARDED_BY(mu);  // hex key -> endpoint text last set for it
  bool routed TAVRIN_GUARDED_BY(mu) = false;
  std::string routeEP TAVRIN_GUARDED_BY(mu);
  std::vector<hostRoute> pinned TAVRIN_GUARDED_BY(mu);
  bool serving TAVRIN_GUARDED_BY(mu) = false;
  std::string tag;  // set before the tunnel is shared, then only read

  std::set<std::string> currentPeers();
  // Replaces the device's peers with the list (takes mu).
  Error syncPeers(const std::vector<Peer>& peers);
  std::map<std::string, PeerStat> stats();
  // Takes the exit routes down and out of the record.
  void unroute(const SystemOps& sys, RouteRecord& record) TAVRIN_REQUIRES(mu);
};

// Builds and starts a device over tun with the key, port and peers. On failure everything
// given to it is closed.
Result<std::shared_ptr<tunnel>> startTunnel(std::unique_ptr<Tun> tun, const std::string& privateKey,
                                            int64_t listenPort, const std::vector<Peer>& peers,
                                            std::unique_ptr<wg::UdpTransport> udp);

using TunFactory = std::function<Result<std::unique_ptr<Tun>>(std::string_view name, int mtu)>;

class userEngine final : public Engine {
 public:
  // sys: the interface and route commands; makeTun: the TUN driver; uapiDir: where root's
  // tunnels answer `wg` ("" for nowhere); routeRecord: the file that lists the host routes in
  // place ("" for none).
  explicit userEngine(const SystemOps& sys = hostSystem(), TunFactory makeTun = createTun,
                      std::string uapiDir = "/var/run/wireguard", std::string routeRecord = "");
  ~userEngine() override;

  void Down(const Network& n) override;
  bool IsUp(const Network& n) override;
  void Refresh(const Network& n) override;
  Error Route(const Network& n, bool on, const std::string& endpoint,
              const std::vector<std::string>& pins) override;
  Error Serve(const Network& n, const std::string& cidr, bool on) override;
  std::map<std::string, PeerStat> Stats(const Network& n) override;
  std::string Interface(const Network& n) override;
  Error SyncPeers(const Network& n, const std::vector<Peer>& peers) override;
  Error Up(const Network& n, const std::string& ip, int64_t prefix, const std::string& cidr,
           const std::vector<Peer>& peers) override;

  // The network's tunnel, or null. The record stays valid while held, even past Down.
  std::shared_ptr<tunnel> get(const Network& n);
  // Enters a tunnel made elsewhere (tests: over an in-process TUN pair).
  void adopt(const std::string& id, std::shared_ptr<tunnel> t);

 private:
  const SystemOps& sys_;
  TunFactory makeTun_;
  std::string uapiDir_;
  RouteRecord record_;
  Mutex mu;  // guards t only; never held together with a tunnel's mu
  std::map<std::string, std::shared_ptr<tunnel>> t TAVRIN_GUARDED_BY(mu);
};

}  // namespace tavrin
