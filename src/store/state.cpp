#include "store/state.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "store/secfile.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/text.h"

namespace tavrin {

namespace {

constexpr int kFirstPort = 51820;
constexpr int kPortCount = 80;

OJson peerJSON(const Peer& p) {
  OJson j = OJson::object();
  j["name"] = p.Name;
  j["public_key"] = p.PublicKey;
  j["ip"] = p.IP;
  j["endpoint"] = p.Endpoint;
  j["online"] = p.Online;
  j["device_id"] = p.DeviceID;
  j["exit"] = p.Exit;
  j["proxy"] = p.Proxy;
  j["os"] = p.OS;
  return j;
}

OJson configJSON(const Config& c) {
  OJson j = OJson::object();
  j["ip"] = c.IP;
  j["prefix"] = c.Prefix;
  j["cidr"] = c.CIDR;
  if (c.Peers.empty()) {
    j["peers"] = nullptr;
  } else {
    OJson peers = OJson::array();
    for (const auto& p : c.Peers) peers.push_back(peerJSON(p));
    j["peers"] = std::move(peers);
  }
  j["exit_serve"] = c.ExitServe;
  j["default_exit"] = c.DefaultExit;
  j["proxy_serve"] = c.ProxyServe;
  return j;
}

OJson networkJSON(const Network& n) {
  OJson j = OJson::object();
  j["id"] = n.ID;
  j["name"] = n.Name;
  j["controller"] = n.Controller;
  j["device"] = n.Device;
  j["private_key"] = n.PrivateKey;
  j["public_key"] = n.PublicKey;
  j["token"] = n.Token;
  j["listen_port"] = n.ListenPort;
  j["exit_offer"] = n.ExitOffer;
  j["exit_via"] = n.ExitVia;
  j["mode"] = n.Mode;
  j["proxy_via"] = n.ProxyVia;
  j["proxy_port"] = n.ProxyPort;
  j["proxy_offer"] = n.ProxyOffer;
  if (n.Cache) j["cache"] = configJSON(*n.Cache);
  return j;
}

void readPeer(FieldReader& r, Peer& p) {
  r.text("name", p.Name);
  r.text("public_key", p.PublicKey);
  r.text("ip", p.IP);
  r.text("endpoint", p.Endpoint);
  r.boolean("online", p.Online);
  r.text("device_id", p.DeviceID);
  r.boolean("exit", p.Exit);
  r.boolean("proxy", p.Proxy);
  r.text("os", p.OS);
}

// Reads a list member: absent or null is an empty list; anything but a list is an error.
template <class F>
void readList(FieldReader& r, std::string_view name, F each) {
  const OJson* list = r.raw(name);
  if (!list) return;
  if (!list->is_array()) {
    r.fail("\"" + std::string(name) + "\" is not a list");
    return;
  }
  for (size_t i = 0; i < list->size(); ++i) each((*list)[i], i);
}

void readConfig(FieldReader& r, Config& c, const std::string& context) {
  r.text("ip", c.IP);
  r.integer("prefix", c.Prefix);
  r.text("cidr", c.CIDR);
  readList(r, "peers", [&](const OJson& item, size_t i) {
    Peer p;
    FieldReader pr(item, context + " peer " + std::to_string(i + 1));
    readPeer(pr, p);
    if (pr.error()) r.fail(pr.error().message());
    c.Peers.push_back(std::move(p));
  });
  r.boolean("exit_serve", c.ExitServe);
  r.text("default_exit", c.DefaultExit);
  r.boolean("proxy_serve", c.ProxyServe);
}

void readNetwork(FieldReader& r, Network& n, const std::string& context) {
  r.text("id", n.ID);
  r.text("name", n.Name);
  r.text("controller", n.Controller);
  r.text("device", n.Device);
  r.text("private_key", n.PrivateKey);
  r.text("public_key", n.PublicKey);
  r.text("token", n.Token);
  r.integer("listen_port", n.ListenPort);
  r.boolean("exit_offer", n.ExitOffer);
  r.text("exit_via", n.ExitVia);
  r.text("mode", n.Mode);
  r.text("proxy_via", n.ProxyVia);
  r.integer("proxy_port", n.ProxyPort);
  r.boolean("proxy_offer", n.ProxyOffer);
  if (const OJson* cache = r.raw("cache")) {
    auto c = std::make_unique<Config>();
    FieldReader cr(*cache, context + " cache");
    readConfig(cr, *c, context + " cache");
    if (cr.error()) r.fail(cr.error().message());
    n.Cache = std::move(c);
  }
}

bool portBindable(int port) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool dual = fd >= 0;
  if (!dual) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  if (dual) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ::close(fd);
  return rc == 0;
}

}  // namespace

std::string Store::path() const { return stateDir() + "/state.json"; }

std::string Store::encode() const {
  OJson root = OJson::object();
  OJson id = OJson::object();
  id["private_key"] = identity.PrivateKey;
  id["public_key"] = identity.PublicKey;
  root["identity"] = std::move(id);
  if (!networksListed && networks.empty()) {
    root["networks"] = nullptr;
  } else {
    OJson list = OJson::array();
    for (const auto& n : networks) list.push_back(networkJSON(*n));
    root["networks"] = std::move(list);
  }
  return encodeJSON(root, JsonStyle{.indent = true});
}

Error Store::decode(const std::string& text) {
  auto parsed = parseJSON(text);
  if (!parsed) return parsed.error();
  const OJson& root = *parsed;
  if (!root.is_object() && !root.is_null()) return Error("the file holds " + std::string(root.is_array() ? "a list" : "a single value") + ", not an object");

  FieldReader r(root, "");
  Identity id;
  if (const OJson* idj = r.raw("identity")) {
    FieldReader ir(*idj, "\"identity\"");
    ir.text("private_key", id.PrivateKey);
    ir.text("public_key", id.PublicKey);
    if (ir.error()) return ir.error();
  }
  std::vector<std::unique_ptr<Network>> nets;
  bool listed = false;
  if (const OJson* list = r.raw("networks")) {
    if (!list->is_array()) return Error("\"networks\" is not a list");
    listed = true;
    for (size_t i = 0; i < list->size(); ++i) {
      std::string context = "network " + std::to_string(i + 1);
      auto n = std::make_unique<Network>();
      FieldReader nr((*list)[i], context);
      readNetwork(nr, *n, context);
      if (nr.error()) return nr.error();
      nets.push_back(std::move(n));
    }
  }
  identity = std::move(id);
  networks = std::move(nets);
  networksListed = listed;
  return {};
}

Error Store::load() {
  std::string p = path();
  auto text = readFileAll(p);
  if (!text) return text.error().is(ErrKind::NotFound) ? Error() : text.error();
  if (auto err = decode(*text)) {
    return Error("state file " + p + " is not valid: " + err.message() +
                 " (repair it, or move it away to start with a new identity)");
  }
  return {};
}

Error Store::save() const { return writeFileAtomic(path(), encode(), 0600); }

Network* Store::find(const std::string& id) const {
  for (const auto& n : networks)
    if (n->ID == id) return n.get();
  return nullptr;
}

void Store::remove(const std::string& id) {
  std::erase_if(networks, [&](const std::unique_ptr<Network>& n) { return n->ID == id; });
}

void Store::append(std::unique_ptr<Network> n) {
  networks.push_back(std::move(n));
  networksListed = true;
}

Error Store::ensureIdentity() {
  if (!identity.PublicKey.empty()) return {};
  auto kp = genKeypair();
  if (!kp) return kp.error();
  identity.PrivateKey = kp->first;
  identity.PublicKey = kp->second;
  return save();
}

int64_t Store::freePort() const {
  for (int port = kFirstPort; port < kFirstPort + kPortCount; ++port) {
    bool used = false;
    for (const auto& n : networks) used = used || n->ListenPort == port;
    if (!used && portBindable(port)) return port;
  }
  return kFirstPort;
}

Result<std::pair<std::string, std::string>> genKeypair() {
  std::array<uint8_t, 32> priv{};
  if (auto err = randomBytes(priv.data(), priv.size())) return err;
  auto pub = x25519Public(priv);
  if (!pub) return pub.error();
  auto result = std::make_pair(base64Encode(priv.data(), priv.size()), base64Encode(pub->data(), pub->size()));
  explicit_bzero(priv.data(), priv.size());
  return result;
}

std::string deviceID(const std::string& publicKey) {
  auto d = sha256(publicKey);
  return hexEncode(d.data(), d.size()).substr(0, 10);
}



}  // namespace tavrin
