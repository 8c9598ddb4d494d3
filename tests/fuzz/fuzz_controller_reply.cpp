// libFuzzer target: what a controller sends and what the daemon keeps of it. The first byte
// picks the input's reading (even: a controller reply, odd: the lockdown record); the rest is
// the text.
//
// A controller reply is parsed as the sync and join calls parse it (the first JSON value; a
// reply that does not parse or is not an object reads as an empty object), decoded as a sync
// reply and a join reply, and a granted configuration is checked and kept in a state file, which
// must read back as the same configuration. The lockdown record, when it decodes, must encode to
// a text that decodes to the same record and encodes the same again, and both firewalls' rules
// written from it (unless refused) must hold exactly their rules' lines and nothing a firewall
// program would read as more than a name or an address.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/lockdown.h"
#include "daemon/replies.h"
#include "daemon/validate.h"
#include "engine/lockdown.h"
#include "net/addr.h"
#include "store/state.h"
#include "util/json.h"

namespace {

using namespace tavrin;

void check(bool ok) {
  if (!ok) abort();
}

// Every field of a reply that is not an object stays at its default.
void checkDefaults(const Json& v) {
  SyncReply s = decodeSyncReply(v);
  check(!s.Authorized && s.Interval == 0 && !s.Network && s.IP.empty() && s.Prefix == 24 && !s.ExitNode &&
        s.DefaultExit.empty() && !s.ProxyServe && s.Peers.empty());
  JoinReply j = decodeJoinReply(v);
  check(j.Token.empty() && !j.Network);
}

// The configuration as the daemon keeps it: in its network's cache, saved in the state file.
void keepInState(const Config& c) {
  Store store;
  store.networksListed = true;
  auto n = std::make_unique<Network>();
  n->ID = "net";
  n->Cache = std::make_unique<Config>(c);
  store.append(std::move(n));
  std::string text = store.encode();
  Store back;
  check(!back.decode(text));
  check(back.networks.size() == 1 && back.networks[0]->Cache && *back.networks[0]->Cache == c);
  check(back.encode() == text);
}

void controllerReply(std::string_view text) {
  auto parsed = parseFirstGeneric(text);
  if (parsed && !parsed->is_object()) checkDefaults(*parsed);
  Json reply = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();

  SyncReply s = decodeSyncReply(reply);
  for (const ReplyPeer& p : s.Peers) check(validPeerFields(p.PublicKey, p.IP, p.Endpoint, Prefix()));
  (void)decodeJoinReply(reply);

  // The range is the network's as the reply names it; a reply without one keeps an earlier one.
  std::string cidr = s.Network ? s.Network->CIDR : "10.0.0.0/8";
  std::optional<Config> c = meshConfig(s, cidr);
  if (!c) return;
  auto range = parsePrefix(c->CIDR);
  check(range.ok());
  (void)privateRange(*range);
  check(c->Prefix >= 8 && c->Prefix <= 30 && validMeshAddress(c->IP, *range));
  check(c->Peers.size() <= s.Peers.size());
  for (const Peer& p : c->Peers) check(validPeerFields(p.PublicKey, p.IP, p.Endpoint, *range));
  keepInState(*c);
}

size_t lines(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// Letters, digits, spaces, the punctuation of names and addresses, and the given extras.
bool plainRuleText(std::string_view text, std::string_view extra) {
  for (char c : text) {
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' ||
                 c == '\t' || c == '\n' || c == '.' || c == ':' || c == '/' || c == '_' || c == '-' || c == ',';
    if (!plain && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

void lockdownRecord(const std::string& text) {
  auto a = decodeAllowances(text);
  if (!a) return;
  std::string once = encodeAllowances(*a);
  auto back = decodeAllowances(once);
  check(back.ok() && *back == *a);
  check(encodeAllowances(*back) == once);
  // A ruleset that is written holds one line per rule and nothing a firewall program would
  // read as more than a name or an address: whatever the record says adds no line, comment,
  // string or block of its own.
  size_t passes = 8 + (a->tunnels.empty() ? 0 : 1) + a->lan.size() + a->peers.size() + a->controllers.size();
  if (auto nft = lockdown::nftRuleset(*a)) {
    check(plainRuleText(*nft, "{};\"") && lines(*nft) == 2 * passes + 14);
  }
  for (std::string_view loopback : {"lo0", "lo"}) {
    if (auto pf = lockdown::pfRules(*a, loopback)) check(plainRuleText(*pf, "{}") && lines(*pf) == passes + 1);
  }
  check(!lockdown::pfRules(*a, "lo0 all\npass").ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    lockdownRecord(text);
  else
    controllerReply(text);
  return 0;
}
