// The proxy-mode tunnel: creating and closing it, the choice of exit, the local proxy's dial
// function and the proxy-exit listener over the user-space stack.
#include "proxy/mode.h"

#include <unordered_set>

#include "net/dialer.h"
#include "net/tcp.h"
#include "netstack/netstack.h"
#include "proxy/exit.h"
#include "proxy/filter.h"
#include "proxy/server.h"
#include "proxy/socks_client.h"
#include "util/crypto.h"
#include "util/mutex.h"
#include "util/secret.h"
#include "util/thread.h"
#include "wg/device.h"
#include "wg/udp.h"

namespace tavrin {
namespace {

constexpr int kMtu = 1280;

// The connections on the host's side of this tunnel's relays: local proxy clients, and the
// upstream connections of its proxy-exit listener. Their other sides run over the stack and
// end with the device; these would wait for a silent peer for ever, so closing the tunnel
// closes them too.
class Tracker {
 public:
  void add(Conn* c) {
    MutexLock lk(mu_);
    if (closed_) {
      (void)c->close();
    }
    live_.insert(c);
  }
  void remove(Conn* c) {
    MutexLock lk(mu_);
    live_.erase(c);
  }
  void closeAll() {
    MutexLock lk(mu_);
    closed_ = true;
    for (Conn* c : live_) (void)c->close();
  }

 private:
  Mutex mu_;
  std::unordered_set<Conn*> live_ TAVRIN_GUARDED_BY(mu_);
  bool closed_ TAVRIN_GUARDED_BY(mu_) = false;
};

class TrackedConn final : public Conn {
 public:
  TrackedConn(ConnPtr inner, std::shared_ptr<Tracker> t) : inner_(std::move(inner)), t_(std::move(t)) {
    t_->add(inner_.get());
  }
  ~TrackedConn() override { t_->remove(inner_.get()); }

  Result<size_t> read(void* buf, size_t n) override { return inner_->read(buf, n); }
  Error write(const void* buf, size_t n) override { return inner_->write(buf, n); }
  Error close() override { return inner_->close(); }
  bool supportsCloseWrite() const override { return inner_->supportsCloseWrite(); }
  Error closeWrite() override { return inner_->closeWrite(); }
  void setReadDeadline(Deadline d) override { inner_->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { inner_->setWriteDeadline(d); }
  tavrin::Addr localAddr() const override { return inner_->localAddr(); }
  tavrin::Addr remoteAddr() const override { return inner_->remoteAddr(); }
  bool supportsWatch() const override { return inner_->supportsWatch(); }
  Result<size_t> readNow(void* buf, size_t n) override { return inner_->readNow(buf, n); }
  Result<size_t> writeNow(const void* buf, size_t n) override { return inner_->writeNow(buf, n); }
  Error watch(Poller& poller, uint64_t token) override { return inner_->watch(poller, token); }
  void unwatch() override { inner_->unwatch(); }

 private:
  ConnPtr inner_;
  std::shared_ptr<Tracker> t_;
};

class TrackedListener final : public Listener {
 public:
  TrackedListener(ListenerPtr inner, std::shared_ptr<Tracker> t) : inner_(std::move(inner)), t_(std::move(t)) {}
  Result<ConnPtr> accept() override {
    auto c = inner_->accept();
    if (!c) return c.error();
    return ConnPtr(new TrackedConn(std::move(*c), t_));
  }
  tavrin::Addr addr() const override { return inner_->addr(); }
  Error close() override { return inner_->close(); }

 private:
  ListenerPtr inner_;
  std::shared_ptr<Tracker> t_;
};

dialFunc trackedDial(dialFunc dial, std::shared_ptr<Tracker> t) {
  return [dial = std::move(dial), t = std::move(t)](const Context& ctx, std::string_view network,
                                                    std::string_view address) -> Result<ConnPtr> {
    auto c = dial(ctx, network, address);
    if (!c) return c;
    return ConnPtr(new TrackedConn(std::move(*c), t));
  };
}

}  // namespace

// What the serving tasks of the local proxy and of the exit listener reach; they may outlive
// the record by the time it takes them to notice that it is closed. tnet, cidr and tracker are
// set before any task starts and never change after.
struct proxyMode::Shared {
  Mutex mu;  // held for a whole peer-list update
  std::string exit TAVRIN_GUARDED_BY(mu);  // mesh address of the chosen proxy exit; empty for none
  // Key (hex) -> endpoint last sent to the device.
  std::map<std::string, std::string> last TAVRIN_GUARDED_BY(mu);
  std::shared_ptr<netstack::Net> tnet;
  Prefix cidr;
  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
};

namespace {

Result<ConnPtr> dialVia(proxyMode::Shared& s, const Context& ctx, std::string_view network,
                        std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return hp.error();
  if (auto ip = parseIP(hp->host); ip && s.cidr.contains(ip->unmap())) {
    return s.tnet->dial(ctx, network, address);  // a member: straight through the mesh
  }
  // Names are never looked up here: the exit resolves them, also names of mesh members.
  std::string exit;
  {
    MutexLock lk(s.mu);
    exit = s.exit;
  }
  if (exit.empty()) return Error("no exit device selected");
  auto conn = s.tnet->dial(ctx, "tcp", exit + ":" + std::to_string(kProxyExitPort));
  if (!conn) return conn.error().wrap("exit device unreachable");
  if (ctx.deadline() != kNoDeadline) (*conn)->setDeadline(ctx.deadline());
  if (Error err = socks5Connect(**conn, address)) {
    (void)(*conn)->close();
    return err;
  }
  (*conn)->setDeadline(kNoDeadline);
  return conn;
}

}  // namespace

proxyMode::proxyMode() : s_(std::make_shared<Shared>()) {}

proxyMode::~proxyMode() { close(); }

Result<std::unique_ptr<proxyMode>> newProxyMode(const std::string& privateKey, int listenPort,
                                                const std::string& meshIP, const std::string& cidr,
                                                int proxyPort) {
  auto keyHex = hexKey(privateKey);
  if (!keyHex) return keyHex.error();
  // Held as a secret from here, so every way out below wipes it.
  const Secret key(std::move(*keyHex));
  auto ip = parseIP(meshIP);
  if (!ip) return ip.error();
  auto prefix = parsePrefix(cidr);
  if (!prefix) return prefix.error();

  auto ln = listenTCP("tcp", "127.0.0.1:" + std::to_string(proxyPort));
  // The text says "busy" whatever the listener's failure was; the kind stays the listener's
  // own (AddressInUse only when another socket holds the port).
  if (!ln) return ln.error().wrap("proxy port " + std::to_string(proxyPort) + " is busy");
  // From here on every failure closes what was opened: the listener by hand, the interface
  // with the device that owns its TUN side (or with the TUN object itself).
  auto fail = [&](const Error& err) {
    (void)(*ln)->close();
    return err;
  };
  auto itf = netstack::createInterface(*ip, kMtu);
  if (!itf) return fail(itf.error());
  auto dev = wg::Device::create(std::move(itf->tun), wg::createUdpTransport(), wg::prefixLogger("(tavrin-proxy) "));
  if (!dev) return fail(dev.error());
  std::string conf = privateKeyConf(key.reveal(), listenPort);
  Error keyErr = (*dev)->set(conf);
  secureZero(conf);
  if (keyErr) {
    (*dev)->close();
    return fail(keyErr);
  }
  if (Error err = (*dev)->up()) {
    (*dev)->close();
    return fail(err);
  }

  std::unique_ptr<proxyMode> pm(new proxyMode());
  pm->dev_ = std::move(*dev);
  pm->s_->tnet = itf->net;
  pm->s_->cidr = *prefix;
  pm->ln_ = std::make_shared<TrackedListener>(*ln, pm->s_->tracker);
  pm->Addr = (*ln)->addr().text;
  pm->meshIP = meshIP;
  pm->cidr = *prefix;

  // The listener is on the loopback address: only programs on this device reach it, and it
  // asks them for no credentials.
  std::shared_ptr<proxyMode::Shared> s = pm->s_;
  dialFunc dial = [s](const Context& ctx, std::string_view network, std::string_view address) {
    return dialVia(*s, ctx, network, address);
  };
  if (Error err = startTask([ln = pm->ln_, dial] { serveProxy(ln, dial, nullptr); })) {
    pm->close();
    return err;
  }
  return pm;
}

void proxyMode::close() {
  if (closed_) return;
  closed_ = true;
  if (ln_) (void)ln_->close();
  if (dev_) dev_->close();
  s_->tracker->closeAll();
}

void proxyMode::setExit(const std::string& exitIP) {
  MutexLock lk(s_->mu);
  s_->exit = exitIP;
}

Result<ConnPtr> proxyMode::dial(const Context& ctx, std::string_view network, std::string_view address) {
  return dialVia(*s_, ctx, network, address);
}

Result<ListenerPtr> proxyMode::host(Dialer out, ProxyLimits limits) {
  auto ip = parseIP(meshIP);
  IP at = ip ? ip->unmap() : IP::v4(0, 0, 0, 0);
  auto ln = s_->tnet->listen("tcp", joinHostPort(at.str(), std::to_string(kProxyExitPort)));
  if (!ln) return ln.error();
  // Destinations are reached over this device's own internet connection, never the mesh.
  dialFunc dial = trackedDial(guardedDial(std::move(out)), s_->tracker);
  ListenerPtr listener = *ln;
  if (Error err = startTask([listener, dial, filter = onlyFrom(cidr.str()), limits] {
        serveProxy(listener, dial, filter, limits);
      })) {
    (void)listener->close();
    return err;
  }
  return listener;
}

std::set<std::string> proxyMode::currentPeers() {
  return currentPeersOf([this] { return dev_->peers(); });
}

Error proxyMode::syncPeers(const std::vector<Peer>& peers) {
  // The internet is reached through the exit's proxy listener, never by routing to a peer.
  std::vector<Peer> meshOnly = peers;
  for (Peer& p : meshOnly) p.AllowDefault = false;
  MutexLock lk(s_->mu);
  return syncPeersOf([this](std::string_view text) { return dev_->set(text); }, [this] { return dev_->peers(); },
                     s_->last, meshOnly);
}

std::map<std::string, PeerStat> proxyMode::stats() {
  auto text = dev_->peers();
  return text ? parseStats(*text) : std::map<std::string, PeerStat>{};
}

}  // namespace tavrin
