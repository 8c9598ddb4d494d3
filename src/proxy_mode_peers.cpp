// The proxy-mode tunnel's peer-list update, statistics and key conversions. They work on the
// configuration text of any device's set and get operations.
#include <charconv>

#include "engine_unix.h"
#include "proxy_mode.h"
#include "util/text.h"

namespace tavrin {
namespace {

int64_t parseInt64(std::string_view v) {
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return out;
}

}  // namespace

// The adapter engine's key conversions: one configuration text format for both.
Result<std::string> b64ToHex(const std::string& b64) { return hexKey(b64); }
std::string hexToB64(const std::string& hex) { return b64Key(hex); }

std::set<std::string> currentPeersOf(const configGet& get) {
  auto text = get();
  return text ? peerKeysIn(*text) : std::set<std::string>();
}

Error syncPeersOf(const configSet& set, const configGet& get, std::map<std::string, std::string>& last,
                  const std::vector<Peer>& peers) {
  std::set<std::string> current = currentPeersOf(get), wanted;
  for (const Peer& p : peers) {
    auto key = b64ToHex(p.PublicKey);
    if (!key) continue;
    wanted.insert(*key);
    std::string text = "public_key=" + *key + "\nreplace_allowed_ips=true\nallowed_ip=" + p.IP +
                       "/32\npersistent_keepalive_interval=25\n";
    // An endpoint already sent is not sent again: the device may have followed the peer to a
    // new address since, and that is newer than what the controller knows.
    auto it = last.find(*key);
    const std::string& sent = it == last.end() ? std::string() : it->second;
    if (!p.Endpoint.empty() && (!current.count(*key) || p.Endpoint != sent)) text += "endpoint=" + p.Endpoint + "\n";
    if (Error err = set(text)) return err;
    if (!p.Endpoint.empty()) last[*key] = p.Endpoint;
  }
  for (const std::string& key : current) {
    if (wanted.count(key)) continue;
    if (Error err = set("public_key=" + key + "\nremove=true\n")) return err;
    last.erase(key);
  }
  return {};
}

std::map<std::string, PeerStat> statsOf(const configGet& get) {
  std::map<std::string, PeerStat> out;
  auto text = get();
  if (!text) return out;
  std::string current;
  PeerStat running;
  auto store = [&] {
    if (!current.empty()) out[hexToB64(current)] = running;
  };
  forEachLine(*text, [&](std::string_view line) {
    size_t eq = line.find('=');
    std::string_view key = line.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
    if (key == "public_key") {
      store();
      running = PeerStat{};
      current = std::string(value);
    } else if (key == "rx_bytes") {
      running.Rx = parseInt64(value);
    } else if (key == "tx_bytes") {
      running.Tx = parseInt64(value);
    } else if (key == "last_handshake_time_sec") {
      running.Handshake = parseInt64(value);
    }
  });
  store();
  return out;
}

}  // namespace tavrin
