/*
 * Joins two namespaces by a veth pair and converts keys between Base64 and hex.
 */
#include "netns.h"

#include "util/text.h"

namespace tavrin::wg::testing {

Link::Link(const std::string& tag) : a("tvw" + tag + "a"), b("tvw" + tag + "b") {
  nstest::veth(a, "tvw" + tag + "va", aAddr + "/24", b, "tvw" + tag + "vb", bAddr + "/24");
}

std::string b64ToHex(const std::string& b64) {
  auto bytes = base64Decode(b64);
  return bytes ? hexEncode(*bytes) : "";
}

std::string hexToB64(const std::string& hex) {
  auto bytes = hexDecode(hex);
  // Only 32 bytes make a key; 62 hex digits decode to 31 and give an empty string.
  return bytes && bytes->size() == 32 ? base64Encode(*bytes) : "";
}

}  // namespace tavrin::wg::testing
