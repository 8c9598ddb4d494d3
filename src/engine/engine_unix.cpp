// The engine: one WireGuard device per adapter-mode network, each over a TUN interface of its
// own, driven only through the configuration text of the cross-platform protocol. Exit routing
// and serving of the same tunnels are in engine_exit.cpp.
#include "engine/engine_unix.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/iface.h"
#include "util/crypto.h"
#include "util/secret.h"
#include "util/text.h"

namespace tavrin {
namespace {

constexpr int kTunMtu = 1280;

// Turns off what a tunnel changed in the system, then stops it. Its interface goes with it,
// taking the address and the mesh route along.
void teardown(tunnel& tn, const SystemOps& sys, RouteRecord& record) {
  {
    MutexLock lk(tn.mu);
    tn.unroute(sys, record);
    if (tn.serving) {
      (void)sys.serveNAT(false, tn.name, "", tn.tag, record);
      tn.serving = false;
    }
  }
  tn.dev->close();
}

}  // namespace

Error tunCreateError(const Error& err) {
  if (err.is(ErrKind::NotFound))
    return Error(
        "the TUN device is unavailable (/dev/net/tun). Run 'modprobe tun', or ask your hosting "
        "provider to enable TUN/TAP",
        ErrKind::NotFound);
  if (err.is(ErrKind::Permission))
    return Error("permission denied creating the network interface (run as root)", ErrKind::Permission);
  return err.wrap("cannot create network interface");
}

std::set<std::string> tunnel::currentPeers() {
  return currentPeersOf([this] { return dev->peers(); });
}

Error tunnel::syncPeers(const std::vector<Peer>& peers) {
  MutexLock lk(mu);
  return syncPeersOf([this](std::string_view text) { return dev->set(text); }, [this] { return dev->peers(); },
                     last, peers);
}

std::map<std::string, PeerStat> tunnel::stats() {
  auto text = dev->peers();
  if (!text) return {};
  return parseStats(*text);
}

Result<std::shared_ptr<tunnel>> startTunnel(std::unique_ptr<Tun> tun, const std::string& privateKey,
                                            int64_t listenPort, const std::vector<Peer>& peers,
                                            std::unique_ptr<wg::UdpTransport> udp) {
  auto privHex = hexKey(privateKey);
  if (!privHex) {
    tun->close();
    return Error("bad key");
  }
  // Held as a secret from here, so every way out below wipes it.
  const Secret priv(std::move(*privHex));
  std::string name = tun->name();
  auto dev = wg::Device::create(std::move(tun), std::move(udp), wg::prefixLogger("(tavrin) "));
  if (!dev) return dev.error();

  auto tn = std::make_shared<tunnel>();
  tn->dev = std::move(*dev);
  tn->name = name;
  tn->tag = "tavrin-" + name;
  std::string conf = privateKeyConf(priv.reveal(), listenPort);
  Error err = tn->dev->set(conf);
  secureZero(conf);
  if (!err) err = tn->dev->up();
  if (!err) err = tn->syncPeers(peers);
  if (err) {
    tn->dev->close();
    return err;
  }
  return tn;
}

userEngine::userEngine(const SystemOps& sys, TunFactory makeTun, std::string uapiDir, std::string routeRecord)
    : sys_(sys), makeTun_(std::move(makeTun)), uapiDir_(std::move(uapiDir)), record_(std::move(routeRecord)) {}

userEngine::~userEngine() {
  std::map<std::string, std::shared_ptr<tunnel>> all;
  {
    MutexLock lk(mu);
    all.swap(t);
  }
  for (auto& [id, tn] : all) teardown(*tn, sys_, record_);
}

std::shared_ptr<tunnel> userEngine::get(const Network& n) {
  MutexLock lk(mu);
  auto it = t.find(n.ID);
  return it == t.end() ? nullptr : it->second;
}

void userEngine::adopt(const std::string& id, std::shared_ptr<tunnel> tn) {
  MutexLock lk(mu);
  t[id] = std::move(tn);
}

Error userEngine::Up(const Network& n, const std::string& ip, int64_t prefix, const std::string& cidr,
                     const std::vector<Peer>& peers) {
  auto tun = makeTun_("utun", kTunMtu);
  if (!tun) return tunCreateError(tun.error());
  auto tn = startTunnel(std::move(*tun), n.PrivateKey.reveal(), n.ListenPort, peers, wg::createUdpTransport());
  if (!tn) return tn.error();
  if (auto err = sys_.configureInterface((*tn)->name, ip, prefix, cidr)) {
    (*tn)->dev->close();
    return err;
  }
  // `wg show` for adapter tunnels. Only root may answer on the shared socket directory, and a
  // name held by a device in another network namespace must not stop the tunnel.
  if (geteuid() == 0 && !uapiDir_.empty()) {
    if (auto err = (*tn)->dev->serveUapi((*tn)->name, uapiDir_))
      wg::prefixLogger("(tavrin) ")("configuration socket for " + (*tn)->name + ": " + err.message());
  }
  adopt(n.ID, std::move(*tn));
  return {};
}

void userEngine::Down(const Network& n) {
  std::shared_ptr<tunnel> tn;
  {
    MutexLock lk(mu);
    auto it = t.find(n.ID);
    if (it == t.end()) return;
    tn = std::move(it->second);
    t.erase(it);
  }
  teardown(*tn, sys_, record_);
}

bool userEngine::IsUp(const Network& n) { return get(n) != nullptr; }

std::string userEngine::Interface(const Network& n) {
  auto tn = get(n);
  return tn ? tn->name : "";
}

std::map<std::string, PeerStat> userEngine::Stats(const Network& n) {
  auto tn = get(n);
  return tn ? tn->stats() : std::map<std::string, PeerStat>{};
}

Error userEngine::SyncPeers(const Network& n, const std::vector<Peer>& peers) {
  auto tn = get(n);
  if (!tn) return Error("tunnel is not up");
  return tn->syncPeers(peers);
}

std::unique_ptr<Engine> newEngine(const std::string& routeRecord) {
  return std::make_unique<userEngine>(hostSystem(), createTun, "/var/run/wireguard", routeRecord);
}

}  // namespace tavrin
