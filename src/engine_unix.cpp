// The engine: one WireGuard device per adapter-mode network, each over a TUN interface of its
// own, driven only through the configuration text of the cross-platform protocol. Exit routing
// and serving of the same tunnels are in route.cpp.
#include "engine_unix.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "iface.h"
#include "util/text.h"

namespace tavrin {
namespace {

// Passed to the interface factory on each Up, so every tunnel is created with the same MTU.
constexpr int kTunMtu = 1280;

// A decimal counter as the device prints it. Not a number reads as 0; a number beyond the
// 64-bit range as the nearest limit.
int64_t parseCounter(std::string_view v) {
  bool neg = false;
  std::string_view digits = v;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // At most one sign may lead: "+-5" stops here and reads as 0.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return 0;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  constexpr uint64_t maxPos = uint64_t(std::numeric_limits<int64_t>::max());
  // Range is judged before trailing text. The negative side reaches one further:
  // 9223372036854775808 becomes the maximum, while with a minus sign it is exactly the minimum.
  if (ec == std::errc::result_out_of_range || mag > maxPos + (neg ? 1 : 0))
    return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
  // The minimum has no positive int64_t counterpart, so it is returned directly instead of by
  // negation.
  if (neg) return mag == maxPos + 1 ? std::numeric_limits<int64_t>::min() : -int64_t(mag);
  return int64_t(mag);
}

// Finds an errno by its system wording, so it matches only messages that carry the strerror text.
bool mentions(const std::string& text, int errnum) {
  return text.find(strerror(errnum)) != std::string::npos;
}

// Turns off what a tunnel changed in the system, then stops it. Its interface goes with it,
// taking the address and the mesh route along.
void teardown(tunnel& tn, const SystemOps& sys) {
  {
    // Routes and NAT are undone while the interface still exists, since closing the device removes
    // it. The lock is released before close.
    std::lock_guard lk(tn.mu);
    tn.unroute(sys);
    if (tn.serving) {
      (void)sys.serveNAT(false, tn.name, "", tn.tag);
      tn.serving = false;
    }
  }
  tn.dev->close();
}

}  // namespace

// A key must decode to exactly 32 bytes, which gives 64 hex digits. The result is also compared as
// text with the keys the device prints.
Result<std::string> hexKey(const std::string& b64) {
  auto raw = base64Decode(b64);
  if (!raw || raw->size() != 32) return Error("bad key");
  return hexEncode(*raw);
}

std::string b64Key(const std::string& hex) {
  auto raw = hexDecode(hex);
  if (!raw) return "";
  return base64Encode(*raw);
}

Result<std::string> peerConf(const Peer& p, bool sendEndpoint) {
  auto key = hexKey(p.PublicKey);
  if (!key) return key.error();
  std::string s = "public_key=" + *key + "\nreplace_allowed_ips=true\nallowed_ip=" + p.IP + "/32\n";
  if (p.AllowDefault) s += "allowed_ip=0.0.0.0/0\n";
  s += "persistent_keepalive_interval=25\n";
  if (sendEndpoint && !p.Endpoint.empty()) s += "endpoint=" + p.Endpoint + "\n";
  return s;
}

// The text is a flat list in which each public_key line opens a peer and the counters after it
// belong to that peer, so current carries over from line to line. Unlisted keys are skipped, and a
// peer gets an entry once one of its counters is seen.
std::map<std::string, PeerStat> parseStats(std::string_view text) {
  std::map<std::string, PeerStat> out;
  std::string current;
  forEachLine(text, [&](std::string_view line) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      current = b64Key(std::string(value));
    } else if (key == "rx_bytes") {
      out[current].Rx = parseCounter(value);
    } else if (key == "tx_bytes") {
      out[current].Tx = parseCounter(value);
    } else if (key == "last_handshake_time_sec") {
      out[current].Handshake = parseCounter(value);
    }
  });
  return out;
}

Error tunCreateError(const Error& err) {
  const std::string& m = err.message();
  // Both the error kind and the wording are tried, as the cause may survive in the message alone.
  if (err.is(ErrKind::NotFound) || mentions(m, ENOENT) || m.find("no such file") != std::string::npos)
    return Error(
        "the TUN device is unavailable (/dev/net/tun). Run 'modprobe tun', or ask your hosting "
        "provider to enable TUN/TAP");
  if (mentions(m, EACCES) || mentions(m, EPERM))
    return Error("permission denied creating the network interface (run as root)");
  return Error("cannot create network interface: " + m);
}

std::set<std::string> peerKeysIn(std::string_view text) {
  std::set<std::string> keys;
  forEachLine(text, [&](std::string_view line) {
    // 11 is the length of "public_key=".
    if (hasPrefix(line, "public_key=")) keys.emplace(line.substr(11));
  });
  return keys;
}

// Takes no lock; syncPeers calls it with mu held. If the device can't be read the set is empty, so
// that sync sends every endpoint and removes no peer.
std::set<std::string> tunnel::currentPeers() {
  auto text = dev->get();
  return text ? peerKeysIn(*text) : std::set<std::string>();
}

// Brings the device to the given list: adds or updates each wanted peer, then removes those it had
// before that are no longer wanted. last holds the endpoint most recently listed for each key, not
// the one the device is using.
Error tunnel::syncPeers(const std::vector<Peer>& peers) {
  std::lock_guard lk(mu);
  std::set<std::string> current = currentPeers();
  std::set<std::string> wanted;
  for (const Peer& p : peers) {
    auto key = hexKey(p.PublicKey);
    if (!key) continue;  // a bad key from the controller costs that peer only
    wanted.insert(*key);
    auto seen = last.find(*key);
    // The device keeps the endpoint it actually hears the peer from; an unchanged list entry
    // must not pull it back.
    bool sendEndpoint = !current.count(*key) || p.Endpoint != (seen == last.end() ? "" : seen->second);
    auto conf = peerConf(p, sendEndpoint);
    if (!conf) continue;
    // The first refusal ends the sync: earlier peers stay applied, later ones are untouched and no
    // removal runs. last is updated after success, so a refused endpoint still counts as changed
    // next time.
    if (auto err = dev->set(*conf)) return Error("peer " + p.Name + ": " + err.message());
    last[*key] = p.Endpoint;
  }
  // current was read before the updates, so it names just the peers that were there at the start.
  for (const std::string& key : current) {
    if (wanted.count(key)) continue;
    (void)dev->set("public_key=" + key + "\nremove=true\n");
    last.erase(key);
  }
  return {};
}

std::map<std::string, PeerStat> tunnel::stats() {
  auto text = dev->get();
  if (!text) return {};
  return parseStats(*text);
}

// Owns tun from the call on and closes it on a bad key. The device gets its key and port, is
// brought up, and then receives the peers; each step runs only if the one before succeeded, and a
// failure closes the device.
Result<std::shared_ptr<tunnel>> startTunnel(std::unique_ptr<Tun> tun, const std::string& privateKey,
                                            int64_t listenPort, const std::vector<Peer>& peers,
                                            std::unique_ptr<wg::UdpTransport> udp) {
  auto priv = hexKey(privateKey);
  if (!priv) {
    tun->close();
    return Error("bad key");
  }
  // Read now, because tun is moved into the device on the next line.
  std::string name = tun->name();
  auto dev = wg::Device::create(std::move(tun), std::move(udp), wg::prefixLogger("(tavrin) "));
  if (!dev) return dev.error();

  auto tn = std::make_shared<tunnel>();
  tn->dev = std::move(*dev);
  tn->name = name;
  tn->tag = "tavrin-" + name;
  Error err = tn->dev->set("private_key=" + *priv + "\nlisten_port=" + std::to_string(listenPort) + "\n");
  if (!err) err = tn->dev->up();
  if (!err) err = tn->syncPeers(peers);
  if (err) {
    tn->dev->close();
    return err;
  }
  return tn;
}

userEngine::userEngine(const SystemOps& sys, TunFactory makeTun, std::string uapiDir)
    : sys_(sys), makeTun_(std::move(makeTun)), uapiDir_(std::move(uapiDir)) {}

// The map is emptied under mu but the tunnels are torn down outside it, so slow system calls don't
// hold the lock.
userEngine::~userEngine() {
  std::map<std::string, std::shared_ptr<tunnel>> all;
  {
    std::lock_guard lk(mu);
    all.swap(t);
  }
  for (auto& [id, tn] : all) teardown(*tn, sys_);
}

// The caller shares ownership, so the tunnel object outlives a Down that runs meanwhile, though
// its device may already be closed.
std::shared_ptr<tunnel> userEngine::get(const Network& n) {
  std::lock_guard lk(mu);
  auto it = t.find(n.ID);
  return it == t.end() ? nullptr : it->second;
}

void userEngine::adopt(const std::string& id, std::shared_ptr<tunnel> tn) {
  std::lock_guard lk(mu);
  t[id] = std::move(tn);
}

Error userEngine::Up(const Network& n, const std::string& ip, int64_t prefix, const std::string& cidr,
                     const std::vector<Peer>& peers) {
  auto tun = makeTun_("utun", kTunMtu);
  if (!tun) return tunCreateError(tun.error());
  auto tn = startTunnel(std::move(*tun), n.PrivateKey, n.ListenPort, peers, wg::createUdpTransport());
  if (!tn) return tn.error();
  // The tunnel is not in the map yet, so Down could not find it; the device has to be closed here.
  if (auto err = sys_.configureInterface((*tn)->name, ip, prefix, cidr)) {
    (*tn)->dev->close();
    return err;
  }
  // `wg show` for adapter tunnels. Only root may answer on the shared socket directory, and a
  // name held by a device in another network namespace must not stop the tunnel.
  if (geteuid() == 0 && !uapiDir_.empty()) {
    // A failure here is logged and the tunnel still comes up.
    if (auto err = (*tn)->dev->serveUapi((*tn)->name, uapiDir_))
      wg::prefixLogger("(tavrin) ")("configuration socket for " + (*tn)->name + ": " + err.message());
  }
  // Adopted last, so IsUp stays false until the interface is configured.
  adopt(n.ID, std::move(*tn));
  return {};
}

// The entry leaves the map first, so IsUp is already false during teardown and a second Down
// returns at once.
void userEngine::Down(const Network& n) {
  std::shared_ptr<tunnel> tn;
  {
    std::lock_guard lk(mu);
    auto it = t.find(n.ID);
    if (it == t.end()) return;
    tn = std::move(it->second);
    t.erase(it);
  }
  teardown(*tn, sys_);
}

bool userEngine::IsUp(const Network& n) { return get(n) != nullptr; }

std::map<std::string, PeerStat> userEngine::Stats(const Network& n) {
  auto tn = get(n);
  return tn ? tn->stats() : std::map<std::string, PeerStat>{};
}

Error userEngine::SyncPeers(const Network& n, const std::vector<Peer>& peers) {
  auto tn = get(n);
  if (!tn) return Error("tunnel is not up");
  return tn->syncPeers(peers);
}

std::unique_ptr<Engine> newEngine() { return std::make_unique<userEngine>(); }

}  // namespace tavrin
