/*
 * Makes keys, addresses and packets for the tests; a key, endpoint or prefix that cannot be made
 * throws instead of yielding a default value.
 */
#include "support.h"

#include <arpa/inet.h>

#include <stdexcept>

#include "wg/uapi.h"

namespace tavrin::wg::testing {

Key makePrivate() {
  Key k;
  if (generatePrivateKey(k.data())) throw std::runtime_error("no secure random source");
  return k;
}

Key publicOf(const Key& priv) {
  return x25519Public(priv).value();
}

IPPort ep(const std::string& text) {
  auto e = parseIPPort(text);
  if (!e) throw std::runtime_error("bad endpoint in test: " + text);
  return *e;
}

Prefix prefix(const std::string& text) {
  auto p = parseAllowedIP(text);
  if (!p) throw std::runtime_error("bad prefix in test: " + text);
  return *p;
}

std::vector<uint8_t> ipv4Packet(const std::string& src, const std::string& dst, size_t payload,
                                uint8_t fill) {
  // Header bytes not set below, the checksum among them, keep the fill value.
  std::vector<uint8_t> p(20 + payload, fill);
  size_t total = p.size();
  p[0] = 0x45;
  p[1] = 0;
  // The total length is big-endian: a payload of 1000 gives 1020, bytes 0x03 and 0xfc.
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, src.c_str(), &p[12]);
  inet_pton(AF_INET, dst.c_str(), &p[16]);
  return p;
}

}  // namespace tavrin::wg::testing
