/*
 * Turns peer records into the key=value lines a device takes, and reads the device's own lines
 * back. Records hold keys in Base64 and the device text holds them in hex, so hexKey converts on
 * the way in and b64Key on the way out. syncPeersOf joins the pieces: it reads the present keys,
 * sets the wanted peers through peerConf, then removes present keys that were not wanted. Between
 * calls only the caller's map of last sent endpoints carries state.
 */
#include "peers/peer_config.h"

#include <charconv>
#include <limits>

#include "util/crypto.h"
#include "util/text.h"

namespace tavrin {
namespace {

// A decimal counter as the device prints it. Not a number reads as 0; a number beyond the
// 64-bit range as the nearest limit.
int64_t parseCounter(std::string_view v) {
  bool neg = false;
  std::string_view digits = v;
  // The sign is taken off by hand, because from_chars accepts no leading plus and the magnitude is
  // parsed as unsigned.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return 0;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  constexpr uint64_t maxPos = uint64_t(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 is clamped without a sign but exact
  // with a minus.
  if (ec == std::errc::result_out_of_range || mag > maxPos + (neg ? 1 : 0))
    return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  // Trailing text voids the value: 12x reads as 0, not 12.
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
  if (neg) return mag == maxPos + 1 ? std::numeric_limits<int64_t>::min() : -int64_t(mag);
  return int64_t(mag);
}

}  // namespace

Result<std::string> hexKey(const std::string& b64) {
  auto raw = base64Decode(b64);
  if (!raw) return Error("bad key");
  // The key may be the device's private key: its raw bytes do not outlive the conversion.
  std::string hex = raw->size() == 32 ? hexEncode(*raw) : std::string();
  secureZero(raw->data(), raw->size());
  if (hex.empty()) return Error("bad key");
  return hex;
}

std::string b64Key(const std::string& hex) {
  auto raw = hexDecode(hex);
  if (!raw) return "";
  return base64Encode(*raw);
}

std::string privateKeyConf(std::string_view hexPrivateKey, int64_t listenPort) {
  std::string port = std::to_string(listenPort);
  std::string s;
  // The fixed text takes 26 characters, so this reserve covers the whole result and no append
  // reallocates, which would leave key digits in freed memory.
  s.reserve(64 + hexPrivateKey.size() + port.size());
  s += "private_key=";
  s += hexPrivateKey;
  s += "\nlisten_port=";
  s += port;
  s += "\n";
  return s;
}

Result<std::string> peerConf(const Peer& p, bool sendEndpoint) {
  auto key = hexKey(p.PublicKey);
  if (!key) return key.error();
  // Without replace_allowed_ips the device would add these ranges to the peer's earlier ones.
  std::string s = "public_key=" + *key + "\nreplace_allowed_ips=true\nallowed_ip=" + p.IP + "/32\n";
  if (p.AllowDefault) s += "allowed_ip=0.0.0.0/0\n";
  s += "persistent_keepalive_interval=25\n";
  if (sendEndpoint && !p.Endpoint.empty()) s += "endpoint=" + p.Endpoint + "\n";
  return s;
}

std::map<std::string, PeerStat> parseStats(std::string_view text) {
  std::map<std::string, PeerStat> out;
  PeerStat* current = nullptr;
  forEachLine(text, [&](std::string_view line) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      // Inserting into a map moves no entries, so the pointer stays valid; a key that is not hex
      // is filed under the empty string.
      current = &out[b64Key(std::string(value))];
    } else if (!current) {
      return;
    } else if (key == "rx_bytes") {
      current->Rx = parseCounter(value);
    } else if (key == "tx_bytes") {
      current->Tx = parseCounter(value);
    } else if (key == "last_handshake_time_sec") {
      current->Handshake = parseCounter(value);
    }
  });
  return out;
}

std::set<std::string> peerKeysIn(std::string_view text) {
  std::set<std::string> keys;
  forEachLine(text, [&](std::string_view line) {
    if (hasPrefix(line, "public_key=")) keys.emplace(line.substr(11));
  });
  return keys;
}

std::set<std::string> currentPeersOf(const configGet& get) {
  auto text = get();
  return text ? peerKeysIn(*text) : std::set<std::string>();
}

Error syncPeersOf(const configSet& set, const configGet& get, std::map<std::string, std::string>& last,
                  const std::vector<Peer>& peers) {
  // A failed read leaves current empty, so known endpoints are sent again and no peer is removed.
  std::set<std::string> current = currentPeersOf(get), wanted;
  for (const Peer& p : peers) {
    auto key = hexKey(p.PublicKey);
    if (!key) continue;  // a bad key from the controller costs that peer only
    wanted.insert(*key);
    auto seen = last.find(*key);
    // A peer absent from the device needs its endpoint even when last already holds the same one.
    bool sendEndpoint = !current.count(*key) || p.Endpoint != (seen == last.end() ? "" : seen->second);
    auto conf = peerConf(p, sendEndpoint);
    if (!conf) continue;
    if (Error err = set(*conf)) return err.wrap("peer " + p.Name);
    if (!p.Endpoint.empty()) last[*key] = p.Endpoint;
  }
  for (const std::string& key : current) {
    if (wanted.count(key)) continue;
    if (Error err = set("public_key=" + key + "\nremove=true\n")) return err.wrap("removing peer " + b64Key(key));
    last.erase(key);
  }
  return {};
}

}  // namespace tavrin
