// Key conversions, the peer lines of the configuration text, statistics parsing and the
// messages for a TUN interface that cannot be made.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "engine/engine_unix.h"

namespace tavrin {
namespace {

// The same 32-byte key in the two forms the engine handles: base64 in peer lists and hex in the
// device's text.
const std::string kB64 = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string kHex = "c53201039adba14be71f886da1d8dbe9eebded08cb111b75340078999aa9f038";

TEST(Keys, ConvertBothWays) {
  auto hex = hexKey(kB64);
  ASSERT_TRUE(hex);
  EXPECT_EQ(*hex, kHex);
  EXPECT_EQ(b64Key(kHex), kB64);
  std::string upper = kHex;
  // toupper is defined only for values of unsigned char and EOF, so a plain char, which may be
  // negative, is cast first.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(b64Key(upper), kB64);
}

TEST(Keys, BadInput) {
  // Well-formed base64 is not enough, since the result must be exactly 32 bytes: "AAAA" gives 3
  // and the last entry gives 33. Each failure has the same message, which does not repeat the key.
  for (std::string bad : {"", "not base64!", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg",  // no padding
                          "AAAA", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8DgA"}) {
    SCOPED_TRACE(bad);
    auto r = hexKey(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad key");
  }
  EXPECT_EQ(b64Key("zz"), "");
  // Three digits do not make whole bytes, so the result is empty, as it is for text that is not
  // hex.
  EXPECT_EQ(b64Key("abc"), "");
  EXPECT_EQ(b64Key("0102"), "AQI=") << "no length check";
}

TEST(PeerConf, ExactLines) {
  Peer p;
  p.Name = "laptop";
  p.PublicKey = kB64;
  p.IP = "10.66.0.9";
  p.Endpoint = "203.0.113.5:51820";
  // The replace line stands before the allowed addresses, so the device drops the peer's old list
  // and then takes the ones that follow.
  const std::string head = "public_key=" + kHex + "\nreplace_allowed_ips=true\nallowed_ip=10.66.0.9/32\n";
  const std::string keepalive = "persistent_keepalive_interval=25\n";
  const std::string endpoint = "endpoint=203.0.113.5:51820\n";
  const std::string exitLine = "allowed_ip=0.0.0.0/0\n";
  struct Case {
    // The endpoint line needs both send and an endpoint that is not empty. With send off, the
    // device keeps the endpoint it has, which is how SyncPeers leaves a roamed peer alone.
    bool allowDefault, send;
    std::string endpoint, want;
  };
  const Case cases[] = {
      {false, true, p.Endpoint, head + keepalive + endpoint},
      {false, false, p.Endpoint, head + keepalive},
      {true, true, p.Endpoint, head + exitLine + keepalive + endpoint},
      {true, false, p.Endpoint, head + exitLine + keepalive},
      {false, true, "", head + keepalive},
  };
  for (const auto& c : cases) {
    Peer q = p;
    q.AllowDefault = c.allowDefault;
    q.Endpoint = c.endpoint;
    auto text = peerConf(q, c.send);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
  }
  p.PublicKey = "short";
  EXPECT_EQ(peerConf(p, true).error().message(), "bad key");
}

TEST(ParseStats, ReadsCountersPerPeer) {
  const std::string a = kHex, b(64, 'a');
  // The lines before the first public_key belong to no peer and must not create an entry. The
  // nanoseconds are not added to the handshake time, and a line without an equals sign is passed
  // over.
  std::string text = "private_key=" + std::string(64, '1') + "\nlisten_port=51820\n"  //
                     "public_key=" + a + "\nendpoint=192.0.2.1:51820\nlast_handshake_time_sec=1700000000\n"
                     "last_handshake_time_nsec=5\nrx_bytes=1234\ntx_bytes=5678\nallowed_ip=10.66.0.2/32\n"
                     "public_key=" + b + "\nlast_handshake_time_sec=0\nrx_bytes=notanumber\n"
                     "tx_bytes=99999999999999999999\nno equals sign here\n";
  auto st = parseStats(text);
  ASSERT_EQ(st.size(), 2u);
  const PeerStat& pa = st.at(kB64);
  EXPECT_EQ(pa.Handshake, 1700000000);
  EXPECT_EQ(pa.Rx, 1234);
  EXPECT_EQ(pa.Tx, 5678);
  const PeerStat& pb = st.at(b64Key(b));
  EXPECT_EQ(pb.Handshake, 0);
  EXPECT_EQ(pb.Rx, 0) << "not a number counts as 0";
  EXPECT_EQ(pb.Tx, std::numeric_limits<int64_t>::max()) << "beyond the range counts as the limit";
}

TEST(ParseStats, NumberForms) {
  struct Case {
    std::string value;
    int64_t want;
  };
  // The text must start with a sign or a digit, so " 12" gives 0. Junk after a number that fits
  // also gives 0, as in 12x, but a number out of range is set to the limit even with junk behind
  // it.
  const Case cases[] = {
      {"0", 0},
      {"+42", 42},
      {"-42", -42},
      {"", 0},
      {"-", 0},
      {"12x", 0},
      {" 12", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775809", std::numeric_limits<int64_t>::min()},
      {"99999999999999999999x", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto st = parseStats("public_key=" + kHex + "\nrx_bytes=" + c.value + "\n");
    EXPECT_EQ(st[kB64].Rx, c.want);
  }
}

TEST(TunCreateError, ThreeMessages) {
  const std::string unavailable =
      "the TUN device is unavailable (/dev/net/tun). Run 'modprobe tun', or ask your hosting provider to "
      "enable TUN/TAP";
  const std::string denied = "permission denied creating the network interface (run as root)";
  struct Case {
    Error err;
    std::string want;
  };
  // A missing device file and a refusal each get advice the user can act on, and both EPERM and
  // EACCES count as a refusal. Any other error keeps its own text behind a general opening.
  const Case cases[] = {
      {sysError("open /dev/net/tun", ENOENT), unavailable},
      {sysError("TUNSETIFF utun%d", EPERM), denied},
      {sysError("open /dev/net/tun", EACCES), denied},
      {sysError("TUNSETIFF utun%d", EBUSY),
       "cannot create network interface: TUNSETIFF utun%d: " + std::string(strerror(EBUSY))},
      // The kind decides, never the text: a message that merely reads like a refusal is not one.
      {Error("open /dev/net/tun: " + std::string(strerror(EACCES))),
       "cannot create network interface: open /dev/net/tun: " + std::string(strerror(EACCES))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(tunCreateError(c.err).message(), c.want);
  }
}

}  // namespace
}  // namespace tavrin
