#include "daemon/replies.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "daemon/validate.h"
#include "net/addr.h"

namespace tavrin {

namespace {

using fields_detail::IsUnique;
using fields_detail::IsVector;

template <class T>
struct Unreadable : std::false_type {};

// Numbers are 64-bit floats on the wire; large integers round the same way.
int64_t wholeNumber(const Json& v) {
  double d = std::trunc(v.get<double>());
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

template <class Rec>
void decodeInto(const Json& m, Rec& rec);

// Whether a decoded list element stays in its list: all do, but for the checks below.
template <class Rec>
bool admit(Rec&) {
  return true;
}

// A peer stays only with a usable key, IPv4 address and endpoint (its range is checked later,
// with the configuration), its texts cleaned. Checked as it is read, a reply full of junk peers
// costs no more than its own JSON.
bool admit(ReplyPeer& p) {
  if (!validPeerFields(p.PublicKey, p.IP, p.Endpoint, Prefix())) return false;
  p.Name = cleanText(p.Name, 64);
  p.OS = cleanText(p.OS, 32);
  return true;
}

// One member's value into its field; a value of another type leaves the field as it is. The
// nesting follows the records' types (a reply, its network, its peers), never the input's.
template <class T>
void readValue(const Json& v, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, Secret>) {
    if (v.is_string()) out = Secret(std::string_view(v.get_ref<const std::string&>()));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) out = v.get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (v.is_number()) out = wholeNumber(v);
  } else if constexpr (IsUnique<T>::value) {
    if (!v.is_object()) return;
    out = std::make_unique<typename T::element_type>();
    decodeInto(v, *out);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return;
    for (const Json& item : v) {
      if (!item.is_object()) continue;
      decodeInto(item, out.emplace_back());
      if (!admit(out.back())) out.pop_back();
    }
  } else {
    static_assert(Unreadable<T>::value, "no reply decoding for this field type");
  }
}

template <class Rec>
void decodeInto(const Json& m, Rec& rec) {
  if (!m.is_object()) return;
  forEachField<Rec>([&](const auto& f) {
    auto it = m.find(std::string(f.key));
    if (it != m.end()) readValue(*it, rec.*(f.member));
  });
}

}  // namespace

SyncReply decodeSyncReply(const Json& reply) {
  SyncReply r;
  decodeInto(reply, r);
  return r;
}

JoinReply decodeJoinReply(const Json& reply) {
  JoinReply r;
  decodeInto(reply, r);
  return r;
}

std::optional<Config> meshConfig(const SyncReply& reply, const std::string& cidr) {
  auto range = parsePrefix(cidr);
  if (!range || !validMeshAddress(reply.IP, *range) || reply.Prefix < 8 || reply.Prefix > 30) return std::nullopt;
  Config c;
  c.IP = reply.IP;
  c.Prefix = reply.Prefix;
  c.CIDR = cidr;
  c.ExitServe = reply.ExitNode;
  c.DefaultExit = reply.DefaultExit;
  c.ProxyServe = reply.ProxyServe;
  for (const ReplyPeer& p : reply.Peers) {
    if (!validPeerFields(p.PublicKey, p.IP, p.Endpoint, *range)) continue;
    Peer& peer = c.Peers.emplace_back();
    peer.Name = p.Name;
    peer.PublicKey = p.PublicKey;
    peer.IP = p.IP;
    peer.Endpoint = p.Endpoint;
    peer.Online = p.Online;
    peer.DeviceID = p.DeviceID;
    peer.Exit = p.ExitNode;
    peer.Proxy = p.Proxy;
    peer.OS = p.OS;
  }
  return c;
}

}  // namespace tavrin
