/*
 * Keeps the device identity and joined networks in memory and moves them to and from one JSON
 * file. Loading reads the whole text and decodes it into fresh objects that replace the store's
 * content only at the end; saving encodes everything again and swaps the file in atomically.
 * Changing the list through append or remove touches memory only, so the caller has to save
 * afterwards, whereas creating an identity saves by itself.
 */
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
#include "util/fd.h"
#include "util/fields_json.h"
#include "util/text.h"

namespace tavrin {

namespace {

constexpr int kFirstPort = 51820;
constexpr int kPortCount = 80;

// Tests a port by really binding a UDP socket to it. Success reserves nothing, so another process
// can still take the port before the tunnel binds it.
bool portBindable(int port) {
  Fd fd(::socket(AF_INET6, SOCK_DGRAM, 0));
  bool dual = bool(fd);
  if (!dual) fd.reset(::socket(AF_INET, SOCK_DGRAM, 0));
  if (!fd) return false;
  // macOS has no SOCK_CLOEXEC; the probe must not leak into a command run meanwhile.
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  if (dual) {
    // With IPV6_V6ONLY off, one bind covers IPv6 and IPv4, so a port held on either family can be
    // noticed.
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

std::string Store::path() const { return stateDir() + "/state.json"; }

std::string Store::encode() const {
  OJson root = OJson::object();
  root["identity"] = encodeRecord(identity);
  // A store that never had a list writes null; one whose last network was removed writes an empty
  // list, because remove leaves the flag set.
  if (!networksListed && networks.empty()) {
    root["networks"] = nullptr;
  } else {
    OJson list = OJson::array();
    for (const auto& n : networks) list.push_back(encodeRecord(*n));
    root["networks"] = std::move(list);
  }
  std::string text = encodeJSON(root, JsonStyle{.indent = true});
  wipeStrings(root);  // the private keys' copies in the tree
  return text;
}

Error Store::decode(const std::string& text) {
  auto parsed = parseJSON(text);
  if (!parsed) return parsed.error();
  const OJson& root = *parsed;
  // The tree holds copies of the private keys; they go when decoding ends, however it ends.
  struct WipeTree {
    OJson& tree;
    ~WipeTree() { wipeStrings(tree); }
  } wipeTree{*parsed};
  if (!root.is_object() && !root.is_null()) return Error("the file holds " + std::string(root.is_array() ? "a list" : "a single value") + ", not an object");

  FieldReader r(root, "");
  // Identity and networks are built in locals, so an early error return leaves the store as it
  // was.
  Identity id;
  if (const OJson* idj = r.raw("identity")) {
    FieldReader ir(*idj, "\"identity\"");
    decodeRecord(ir, id, "\"identity\"");
    if (ir.error()) return ir.error();
  }
  std::vector<std::unique_ptr<Network>> nets;
  bool listed = false;
  if (const OJson* list = r.raw("networks")) {
    if (!list->is_array()) return Error("\"networks\" is not a list");
    listed = true;
    for (size_t i = 0; i < list->size(); ++i) {
      // Counted from one for the reader of the message: index 0 is reported as "network 1".
      std::string context = "network " + std::to_string(i + 1);
      auto n = std::make_unique<Network>();
      FieldReader nr((*list)[i], context);
      decodeRecord(nr, *n, context);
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
  auto read = readFileAll(p);
  // A missing file is a first start, not a failure: the store keeps its current content.
  if (!read) return read.error().is(ErrKind::NotFound) ? Error() : read.error();
  const Secret text(std::move(*read));  // the file holds private keys
  if (auto err = decode(text.reveal())) {
    return Error("state file " + p + " is not valid: " + err.message() +
                 " (repair it, or move it away to start with a new identity)");
  }
  return {};
}

Error Store::save() const {
  const Secret text(encode());  // the file holds private keys
  return writeFileAtomic(path(), text.reveal(), 0600);
}

// The pointer is borrowed. It survives append, since the vector holds owning pointers, but not the
// removal of that network or a decode.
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
  identity.PrivateKey = std::move(kp->first);
  identity.PublicKey = kp->second;
  return save();
}

int64_t Store::freePort() const {
  for (int port = kFirstPort; port < kFirstPort + kPortCount; ++port) {
    bool used = false;
    // A port assigned to a joined network is skipped even if it could be bound now, as that
    // network's tunnel may be down. With 51820 and 51821 assigned, probing starts at 51822.
    for (const auto& n : networks) used = used || n->ListenPort == port;
    if (!used && portBindable(port)) return port;
  }
  // Reached when none of 51820 to 51899 qualifies, so the result is no promise that the port is
  // free.
  return kFirstPort;
}

Result<std::pair<std::string, std::string>> genKeypair() {
  std::array<uint8_t, 32> priv{};
  if (auto err = randomBytes(priv.data(), priv.size())) return err;
  auto pub = x25519Public(priv);
  if (!pub) return pub.error();
  auto result = std::make_pair(base64Encode(priv.data(), priv.size()), base64Encode(pub->data(), pub->size()));
  // Wiped only after the Base64 copy has been made from it.
  secureZero(priv.data(), priv.size());
  return result;
}

std::string deviceID(const std::string& publicKey) {
  // Hashes the Base64 text, not the 32 key bytes; the ten digits kept are the digest's first five
  // bytes.
  auto d = sha256(publicKey);
  return hexEncode(d.data(), d.size()).substr(0, 10);
}



}  // namespace tavrin
