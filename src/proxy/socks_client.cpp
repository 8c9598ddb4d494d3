// The SOCKS5 client handshake with which a proxy-mode device asks its exit for a destination.
#include <string>

#include "proxy/socks_client.h"

namespace tavrin {
namespace {

// Exactly n bytes straight from the connection: nothing past the reply may be consumed, since
// the destination's stream follows it.
Error readExactly(Conn& c, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = c.read(buf + got, n - got);
    if (!k) return k.error();
    if (*k == 0) return Error(got == 0 ? "EOF" : "unexpected EOF");
    got += *k;
  }
  return {};
}

}  // namespace

Error socks5Connect(Conn& c, std::string_view dest) {
  auto hp = splitHostPort(dest);
  if (!hp) return hp.error();
  auto port = parsePort(hp->port);
  if (!port || *port == 0) return Error("bad port");

  static const uint8_t kGreeting[3] = {0x05, 0x01, 0x00};
  if (Error err = c.write(kGreeting, sizeof kGreeting)) return err;
  uint8_t choice[2];
  // A greeting that never came is a time-out, one that was cut off or declined a refusal; the
  // text is the same for both.
  if (Error err = readExactly(c, choice, 2)) {
    return Error("exit device refused the connection", err.is(ErrKind::Timeout) ? ErrKind::Timeout : ErrKind::Refused);
  }
  if (choice[0] != 0x05 || choice[1] != 0x00) return Error("exit device refused the connection", ErrKind::Refused);

  std::string req = {0x05, 0x01, 0x00};
  if (auto ip = parseIP(hp->host)) {
    IP u = ip->unmap();
    req += char(u.is4() ? 0x01 : 0x04);
    req.append(reinterpret_cast<const char*>(u.bytes()), u.size());
  } else {
    if (hp->host.size() > 255) return Error("name too long");
    req += char(0x03);
    req += char(hp->host.size());
    req += hp->host;
  }
  req += char(*port >> 8);
  req += char(*port & 0xff);
  if (Error err = c.write(req.data(), req.size())) return err;

  uint8_t head[4];
  if (Error err = readExactly(c, head, 4)) return err;
  if (head[1] != 0x00) {
    if (head[1] == 0x02) return errNotAllowed;
    // 0x05 is "connection refused", 0x06 "TTL expired"; other codes say nothing more specific.
    const ErrKind kind = head[1] == 0x05 ? ErrKind::Refused : head[1] == 0x06 ? ErrKind::Timeout : ErrKind::Generic;
    return Error("exit device could not reach " + hp->host + " (code " + std::to_string(head[1]) + ")", kind);
  }
  uint8_t skip[258];
  switch (head[3]) {
    case 0x01:
      return readExactly(c, skip, 6);
    case 0x03:
      if (Error err = readExactly(c, skip, 1)) return err;
      return readExactly(c, skip, size_t(skip[0]) + 2);
    case 0x04:
      return readExactly(c, skip, 18);
    default:
      return Error("bad reply");
  }
}

}  // namespace tavrin
