/*
 * Translates between key=value configuration lines and the ConfigChange and CoreStatus values.
 * parseSet reads device keys until the first public_key line; from there on, lines belong to the
 * latest peer. The first bad line stops it with an errno value and a message in UapiError, leaving
 * out partly filled, so out counts only after true. formatGet and formatPeers write a status back
 * as text through appendPeers, and only formatGet includes the private and preshared keys.
 */
#include "wg/uapi.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include "util/text.h"

namespace tavrin::wg {
namespace {

// Takes plain decimal digits only. The first-character test keeps out a minus sign, the end
// pointer catches trailing text as in "80x", and from_chars reports values too large for T, such
// as 65536 for a uint16_t.
template <class T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty() || s.size() > 20 || s[0] < '0' || s[0] > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Returns false so that a parser can record the error and leave in one statement.
bool fail(UapiError& err, int errnum, std::string msg) {
  err.errnum = errnum;
  err.message = std::move(msg);
  return false;
}

// Makes input fit for a one-line message: at most 80 bytes, with control and non-ASCII bytes shown
// as '?'. The test holds for signed char too, where bytes from 0x80 up are negative and so below
// 0x20.
std::string quoted(std::string_view v) {
  std::string s(v.substr(0, 80));
  for (char& c : s)
    if (c < 0x20 || c > 0x7e) c = '?';
  return "\"" + s + (v.size() > 80 ? "...\"" : "\"");
}

bool parseDeviceKey(std::string_view key, std::string_view value, ConfigChange& out,
                    UapiError& err) {
  if (key == "private_key") {
    Key k;
    if (!keyFromHex(value, k)) return fail(err, EINVAL, "invalid private_key " + quoted(value));
    out.privateKey = k;
  } else if (key == "listen_port") {
    uint16_t port;
    if (!parseNumber(value, port)) return fail(err, EINVAL, "invalid listen_port " + quoted(value));
    out.listenPort = port;
  } else if (key == "fwmark") {
    // An empty value is accepted and means 0, unlike for listen_port, where it is an error.
    uint32_t mark = 0;
    if (!value.empty() && !parseNumber(value, mark))
      return fail(err, EINVAL, "invalid fwmark " + quoted(value));
    out.fwmark = mark;
  } else if (key == "replace_peers") {
    if (value != "true") return fail(err, EINVAL, "invalid replace_peers " + quoted(value));
    out.replacePeers = true;
  } else {
    return fail(err, EINVAL, "invalid device key " + quoted(key));
  }
  return true;
}

bool parsePeerKey(std::string_view key, std::string_view value, PeerChange& p, UapiError& err) {
  if (key == "remove") {
    if (value != "true") return fail(err, EINVAL, "invalid remove " + quoted(value));
    p.remove = true;
  } else if (key == "update_only") {
    if (value != "true") return fail(err, EINVAL, "invalid update_only " + quoted(value));
    p.updateOnly = true;
  } else if (key == "preshared_key") {
    Key k;
    if (!keyFromHex(value, k)) return fail(err, EINVAL, "invalid preshared_key");
    p.presharedKey = k;
  } else if (key == "endpoint") {
    auto ep = parseIPPort(value);
    if (!ep) return fail(err, EINVAL, "invalid endpoint " + quoted(value));
    p.endpoint = *ep;
  } else if (key == "persistent_keepalive_interval") {
    uint16_t secs;
    if (!parseNumber(value, secs))
      return fail(err, EINVAL, "invalid persistent_keepalive_interval " + quoted(value));
    p.persistentKeepalive = secs;
  } else if (key == "replace_allowed_ips") {
    if (value != "true") return fail(err, EINVAL, "invalid replace_allowed_ips " + quoted(value));
    p.replaceAllowedIps = true;
    // Order matters within a peer: allowed_ip lines before this one are discarded, those after it
    // are kept.
    p.allowedIps.clear();
  } else if (key == "allowed_ip") {
    auto prefix = parseAllowedIP(value);
    if (!prefix) return fail(err, EINVAL, "invalid allowed_ip " + quoted(value));
    if (p.allowedIps.size() >= 65536) return fail(err, EINVAL, "too many allowed_ip lines");
    p.allowedIps.push_back(*prefix);
  } else if (key == "protocol_version") {
    // Only checked; nothing is stored for it.
    if (value != "1") return fail(err, EINVAL, "invalid protocol_version " + quoted(value));
  } else {
    return fail(err, EINVAL, "invalid peer key " + quoted(key));
  }
  return true;
}

}  // namespace

Result<Prefix> parseAllowedIP(std::string_view text) {
  // A bare address becomes a host prefix, its length taken from the address size: 4 bytes give
  // /32, 16 bytes give /128.
  Result<Prefix> p = text.find('/') == std::string_view::npos
                         ? [&]() -> Result<Prefix> {
                             auto ip = parseIP(text);
                             if (!ip) return ip.error();
                             return Prefix(*ip, int(ip->size() * 8));
                           }()
                         : parsePrefix(text);
  if (!p) return p.error();
  if (p->addr().is4in6()) return Error("invalid allowed IP \"" + std::string(text) + "\": IPv4-mapped");
  return p->masked();
}

std::string ipText(const IP& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(ip.is4() ? AF_INET : AF_INET6, ip.bytes(), buf, sizeof buf)) return {};
  return buf;
}

std::string endpointText(const IPPort& ep) {
  if (!ep.valid()) return "";
  std::string ip = ipText(ep.ip);
  // The brackets keep the address's own colons apart from the one before the port.
  if (ep.ip.is6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(ep.port);
}

std::string prefixText(const Prefix& p) { return ipText(p.addr()) + "/" + std::to_string(p.bits()); }

std::string keyToHex(const Key& k) {
  static const char* digits = "0123456789abcdef";
  std::string s(64, '0');
  for (size_t i = 0; i < 32; i++) {
    // High nibble first: a byte of 0x3f becomes '3', then 'f'.
    s[2 * i] = digits[k[i] >> 4];
    s[2 * i + 1] = digits[k[i] & 15];
  }
  return s;
}

// A bad digit can be found after some bytes of out were already written, so callers parse into a
// local key and copy it on success.
bool keyFromHex(std::string_view hex, Key& out) {
  if (hex.size() != 64) return false;
  for (size_t i = 0; i < 32; i++) {
    int hi = hexDigitValue(hex[2 * i]), lo = hexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

bool parseSet(std::string_view text, ConfigChange& out, UapiError& err) {
  out = ConfigChange();
  // Points into out.peers. Adding a peer may move the earlier ones, so it is set anew after each
  // emplace_back.
  PeerChange* peer = nullptr;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack its newline: line then takes all that is left and text becomes empty,
    // which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // A blank line ends the request; whatever follows it is not read.
    if (line.empty()) break;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(err, EPROTO, "line without '=': " + quoted(line));
    // Splits at the first '=', so any further one stays in the value.
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      Key k;
      if (!keyFromHex(value, k)) return fail(err, EINVAL, "invalid public_key " + quoted(value));
      if (out.peers.size() >= 65536) return fail(err, EINVAL, "too many peers");
      // A public key that appears twice gives two entries, in the order of the text; they are not
      // merged here.
      out.peers.emplace_back().publicKey = k;
      peer = &out.peers.back();
    } else if (!peer) {
      if (!parseDeviceKey(key, value, out, err)) return false;
    } else if (!parsePeerKey(key, value, *peer, err)) {
      return false;
    }
  }
  return true;
}

namespace {

// A "key=<hex>" line written straight into s, with no temporary holding the key's text.
void appendKeyLine(std::string& s, std::string_view name, const Key& k) {
  static const char* digits = "0123456789abcdef";
  s += name;
  s += '=';
  for (uint8_t b : k) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  s += '\n';
}

// Room for the whole text of a status, so that it is never moved while it grows and no copy of
// a key is left behind in a freed buffer: at most 128 bytes of device lines, 512 of fixed lines
// a peer and 64 an allowed IP, and `spare` for the caller's last line.
size_t textBound(const CoreStatus& st, size_t spare) {
  // One peer with two allowed IPs gives 128 + 512 + 2 * 64 = 768 bytes, plus spare. A new or
  // longer line in the output has to stay within these allowances.
  size_t n = 128 + spare;
  for (const PeerStatus& p : st.peers) n += 512 + 64 * p.allowedIps.size();
  return n;
}

void appendPeers(std::string& s, const CoreStatus& st, bool withPresharedKeys) {
  for (const PeerStatus& p : st.peers) {
    appendKeyLine(s, "public_key", p.publicKey);
    if (withPresharedKeys) appendKeyLine(s, "preshared_key", p.presharedKey);
    s += "protocol_version=1\n";
    if (p.endpoint.valid()) s += "endpoint=" + endpointText(p.endpoint) + "\n";
    // The wall time is in nanoseconds and is split over two lines: 1,500,000,000 gives 1 second
    // and 500000000 nanoseconds.
    s += "last_handshake_time_sec=" + std::to_string(p.lastHandshakeWall / kSecond) + "\n";
    s += "last_handshake_time_nsec=" + std::to_string(p.lastHandshakeWall % kSecond) + "\n";
    s += "tx_bytes=" + std::to_string(p.txBytes) + "\n";
    s += "rx_bytes=" + std::to_string(p.rxBytes) + "\n";
    s += "persistent_keepalive_interval=" + std::to_string(p.persistentKeepalive) + "\n";
    for (const Prefix& ip : p.allowedIps) s += "allowed_ip=" + prefixText(ip) + "\n";
  }
}

}  // namespace

std::string formatGet(const CoreStatus& st, uint16_t listenPort, uint32_t fwmark) {
  std::string s;
  s.reserve(textBound(st, kGetReplySpare));
  if (st.privateKey) appendKeyLine(s, "private_key", *st.privateKey);
  // A zero port or mark is left out rather than written as 0.
  if (listenPort) s += "listen_port=" + std::to_string(listenPort) + "\n";
  if (fwmark) s += "fwmark=" + std::to_string(fwmark) + "\n";
  appendPeers(s, st, true);
  return s;
}

std::string formatPeers(const CoreStatus& st) {
  std::string s;
  s.reserve(textBound(st, 0));
  appendPeers(s, st, false);
  return s;
}

}  // namespace tavrin::wg
