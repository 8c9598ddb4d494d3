/*
 * Pure checks over strings and prefixes, with no shared state and no order between calls. Text is
 * parsed first and judged on the parsed value, so anything unparsable fails. Only the text cleaner
 * changes its input, returning a filtered copy.
 */
#include "daemon/validate.h"

#include "util/text.h"

namespace tavrin {

namespace {

bool unspecified(const IP& ip) {
  for (size_t i = 0; i < ip.size(); ++i)
    if (ip.bytes()[i] != 0) return false;
  return true;
}

bool multicast(const IP& ip) {
  IP u = ip.unmap();
  if (u.is4()) return (u.bytes()[0] & 0xF0) == 0xE0;
  return u.is6() && u.bytes()[0] == 0xFF;
}

}  // namespace

bool validMeshAddress(std::string_view addr, const Prefix& prefix) {
  auto ip = parseIP(addr);
  if (!ip || !ip->is4() || !prefix.valid()) return false;
  return prefix.contains(*ip);
}

bool privateRange(const Prefix& prefix) {
  static const char* ranges[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10"};
  for (const char* r : ranges) {
    auto range = parsePrefix(r);
    if (range && prefix.valid() && prefix.bits() >= range->bits() && range->contains(prefix.addr())) return true;
  }
  return false;
}

bool validPeerFields(std::string_view publicKey, std::string_view ip, std::string_view endpoint, const Prefix& prefix) {
  auto key = base64Decode(publicKey);
  if (!key || key->size() != 32) return false;
  auto addr = parseIP(ip);
  if (!addr || !addr->is4()) return false;
  if (prefix.valid() && !prefix.contains(*addr)) return false;
  if (endpoint.empty()) return true;
  // The tunnel reads endpoints with this same parser, so what is kept here it takes.
  auto ep = parseIPPort(endpoint);
  if (!ep || ep->port == 0) return false;
  return !unspecified(ep->ip) && !multicast(ep->ip);
}

std::string cleanText(std::string_view text, size_t maxChars) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < text.size() && kept < maxChars;) {
    size_t start = i;
    int32_t cp = decodeUtf8(text, i);
    // Dropped characters skip the count, so "a\tb" with maxChars 2 still gives "ab". The decoder
    // has already moved i on.
    if (cp >= 0 && (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)) continue;
    // A byte that is not UTF-8 counts as one character and is kept as the replacement character.
    if (cp < 0) out += "\xEF\xBF\xBD";
    else out.append(text.substr(start, i - start));
    ++kept;
  }
  return out;
}

}  // namespace tavrin
