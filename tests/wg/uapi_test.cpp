/*
 * Tests the text protocol that configures a device, from parsing through a Core to the text that
 * get writes. parseSet turns a request into a ConfigChange or fills a UapiError, Core::apply puts
 * the change into effect, and formatGet prints core.status(). The parsing tests need no core; the
 * round trip feeds get's own output back in, so the two directions check each other. The last test
 * looks at the string's buffer rather than its contents.
 */
#include "wg/uapi.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support.h"

namespace tavrin::wg {
namespace {

const std::string kA(64, 'a');
const std::string kB(64, 'b');

// A public_key line opens a peer section that runs to the next one, so remove=true reaches only
// the second peer. The empty line ends the request: the words after it have no equals sign and
// would otherwise fail with EPROTO, as in the next test.
TEST(UapiParse, AcceptsEveryKey) {
  std::string text = "private_key=" + kA + "\nlisten_port=51820\nfwmark=7\nreplace_peers=true\n" +
                     "public_key=" + kB + "\npreshared_key=" + kA +
                     "\nendpoint=[2001:db8::1]:9\npersistent_keepalive_interval=25\n"
                     "replace_allowed_ips=true\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::1\n"
                     "protocol_version=1\nupdate_only=true\n"
                     "public_key=" + kA + "\nremove=true\n\nignored after the empty line";
  ConfigChange c;
  UapiError err;
  ASSERT_TRUE(parseSet(text, c, err)) << err.message;
  EXPECT_EQ(*c.listenPort, 51820);
  EXPECT_EQ(*c.fwmark, 7u);
  EXPECT_TRUE(c.replacePeers);
  ASSERT_EQ(c.peers.size(), 2u);
  EXPECT_EQ(keyToHex(c.peers[0].publicKey), kB);
  EXPECT_EQ(c.peers[0].endpoint->str(), "[2001:db8::1]:9");
  EXPECT_EQ(*c.peers[0].persistentKeepalive, 25);
  EXPECT_TRUE(c.peers[0].replaceAllowedIps);
  EXPECT_TRUE(c.peers[0].updateOnly);
  ASSERT_EQ(c.peers[0].allowedIps.size(), 2u);
  // An address with no length stands for itself alone, which for IPv6 means /128.
  EXPECT_EQ(c.peers[0].allowedIps[1].str(), "fd00::1/128");
  EXPECT_TRUE(c.peers[1].remove);
}

// A line without an equals sign gives EPROTO; one that has it but carries an unknown key or a bad
// value gives EINVAL. Numbers are probed one past their limit, such as 65536 for a port and
// 4294967296 for the 32-bit fwmark.
TEST(UapiParse, RejectsMalformedLines) {
  // Opens a valid peer section, so that the error must come from the line after it.
  const std::string peer = "public_key=" + kB + "\n";
  struct Case {
    std::string text;
    int errnum;
  } cases[] = {
      {"private_key=" + kA.substr(1), EINVAL},
      {"private_key=" + std::string(63, 'a') + "g", EINVAL},
      {"listen_port=65536", EINVAL},
      {"listen_port=-1", EINVAL},
      {"listen_port=+1", EINVAL},
      {"listen_port=", EINVAL},
      {"fwmark=4294967296", EINVAL},
      {"replace_peers=false", EINVAL},
      {"no_such_key=1", EINVAL},
      {"just words", EPROTO},
      {"public_key=xyz", EINVAL},
      {peer + "endpoint=example.com:1", EINVAL},
      {peer + "endpoint=1.2.3.4", EINVAL},
      {peer + "endpoint=1.2.3.4:70000", EINVAL},
      {peer + "endpoint=::1:5", EINVAL},
      {peer + "allowed_ip=10.0.0.0/33", EINVAL},
      {peer + "allowed_ip=fd00::/129", EINVAL},
      {peer + "allowed_ip=10.0.0.0/", EINVAL},
      {peer + "allowed_ip=10.0.0.0/08", EINVAL},
      {peer + "allowed_ip=010.0.0.0/8", EINVAL},
      {peer + "allowed_ip=::ffff:10.0.0.0/104", EINVAL},
      {peer + "allowed_ip=::ffff:10.0.0.1", EINVAL},
      {peer + "allowed_ip=fe80::1%lo/64", EINVAL},
      {peer + "endpoint=[1.2.3.4]:5", EINVAL},
      {peer + "endpoint=[fe80::1%lo]:5", EINVAL},
      {peer + "endpoint=01.2.3.4:5", EINVAL},
      {peer + "persistent_keepalive_interval=65536", EINVAL},
      {peer + "protocol_version=2", EINVAL},
      {peer + "remove=yes", EINVAL},
      {peer + "listen_port=1", EINVAL},  // device keys do not belong in a peer section
      {peer + "preshared_key=00", EINVAL},
  };
  for (auto& c : cases) {
    // Fresh for each case, so an error left by an earlier one cannot pass for this one's.
    ConfigChange out;
    UapiError err;
    EXPECT_FALSE(parseSet(c.text, out, err)) << c.text;
    EXPECT_EQ(err.errnum, c.errnum) << c.text;
    EXPECT_FALSE(err.message.empty());
  }
}

// Allowed IPs are kept as prefixes with the host bits cleared; get writes addresses in
// inet_ntop's forms, as the standard tools do.
TEST(UapiParse, AllowedIpsAndEndpointsAsGetWritesThem) {
  struct Case {
    const char* allowed;
    const char* written;
  } allowed[] = {
      {"10.1.2.3", "10.1.2.3/32"},          {"10.1.2.3/16", "10.1.0.0/16"},
      {"0.0.0.0/0", "0.0.0.0/0"},           {"fd00::1", "fd00::1/128"},
      {"FD00:0:0:0:0:0:0:1/64", "fd00::/64"}, {"::1.2.3.4/128", "::1.2.3.4/128"},
  };
  for (const Case& c : allowed) {
    auto p = parseAllowedIP(c.allowed);
    ASSERT_TRUE(p) << c.allowed;
    EXPECT_EQ(prefixText(*p), c.written) << c.allowed;
  }
  struct EpCase {
    const char* in;
    const char* written;
  } eps[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"[2001:DB8::1]:9", "[2001:db8::1]:9"},
      {"[::ffff:192.0.2.1]:7", "192.0.2.1:7"},  // a mapped address is IPv4
      {"[::1.2.3.4]:7", "[::1.2.3.4]:7"},
  };
  for (const EpCase& c : eps) {
    auto ep = parseIPPort(c.in);
    ASSERT_TRUE(ep) << c.in;
    EXPECT_EQ(endpointText(*ep), c.written) << c.in;
  }
}

TEST(UapiGet, RoundTripsThroughTheCore) {
  testing::FakeClock clock;
  Core core(clock);
  testing::RecordingOutbox out;
  Key priv = testing::makePrivate(), peerPriv = testing::makePrivate();
  std::string set = "private_key=" + keyToHex(priv) + "\npublic_key=" +
                    keyToHex(testing::publicOf(peerPriv)) +
                    "\nendpoint=192.0.2.7:51820\npersistent_keepalive_interval=25\n"
                    "allowed_ip=10.0.0.7/32\nallowed_ip=0.0.0.0/0\n";
  ConfigChange c;
  UapiError err;
  ASSERT_TRUE(parseSet(set, c, err));
  core.apply(c, out);
  std::string got = formatGet(core.status(), 51820, 0);
  EXPECT_EQ(got, "private_key=" + keyToHex(priv) + "\nlisten_port=51820\npublic_key=" +
                     keyToHex(testing::publicOf(peerPriv)) + "\npreshared_key=" +
                     std::string(64, '0') +
                     "\nprotocol_version=1\nendpoint=192.0.2.7:51820\n"
                     "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\n"
                     "rx_bytes=0\npersistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\n"
                     "allowed_ip=10.0.0.7/32\n");

  // What get printed, less its read-only lines, set again on a fresh core, gives the same.
  Core again(clock);
  std::string settable;
  // nl is set in the body before the step uses it. The last line of got ends in a newline too, so
  // each find succeeds and pos ends at got.size().
  for (size_t pos = 0, nl; pos < got.size(); pos = nl + 1) {
    nl = got.find('\n', pos);
    std::string line = got.substr(pos, nl - pos);
    if (line.find("_bytes=") == std::string::npos && line.find("last_handshake") == std::string::npos)
      settable += line + "\n";
  }
  ASSERT_TRUE(parseSet(settable, c, err)) << err.message;
  again.apply(c, out);
  EXPECT_EQ(formatGet(again.status(), 51820, 0), got);

  // replace_allowed_ips drops the old ones; remove drops the peer.
  ASSERT_TRUE(parseSet("public_key=" + keyToHex(testing::publicOf(peerPriv)) +
                           "\nreplace_allowed_ips=true\nallowed_ip=10.9.0.0/16\n",
                       c, err));
  core.apply(c, out);
  ASSERT_EQ(core.status().peers[0].allowedIps.size(), 1u);
  EXPECT_EQ(core.status().peers[0].allowedIps[0].str(), "10.9.0.0/16");
  ASSERT_TRUE(parseSet("public_key=" + keyToHex(testing::publicOf(peerPriv)) + "\nremove=true\n", c, err));
  core.apply(c, out);
  EXPECT_TRUE(core.status().peers.empty());

  // update_only does not create; a peer with our own key is ignored.
  ASSERT_TRUE(parseSet("public_key=" + kB + "\nupdate_only=true\npublic_key=" +
                           keyToHex(testing::publicOf(priv)) + "\n",
                       c, err));
  core.apply(c, out);
  EXPECT_TRUE(core.status().peers.empty());
  // Both cores wrote to out, and their peer had an endpoint and a keepalive interval, so there was
  // somewhere to send to.
  EXPECT_TRUE(out.sent.empty());  // a device that is down sends nothing
}

// The text that holds the private key is written in one buffer: the largest values every line
// can take still fit, with room for the protocol's closing line, so the buffer never moves.
TEST(Uapi, GetTextIsNeverMovedWhileItGrows) {
  CoreStatus st;
  st.privateKey = Key{};
  st.privateKey->fill(0xff);
  // The longest endpoint takes 47 characters and the longest prefix 43. With 40 prefixes for each
  // of three peers, a size estimate that is a little short per line adds up and shows.
  for (int i = 0; i < 3; ++i) {
    PeerStatus& p = st.peers.emplace_back();
    p.endpoint = *parseIPPort("[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535");
    p.lastHandshakeWall = INT64_MAX;
    p.rxBytes = p.txBytes = UINT64_MAX;
    p.persistentKeepalive = UINT16_MAX;
    for (int j = 0; j < 40; ++j) p.allowedIps.push_back(*parsePrefix("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"));
  }
  std::string text = formatGet(st, UINT16_MAX, UINT32_MAX);
  // A string that outgrows its capacity moves to a new block and frees the old one without wiping
  // it, which would leave a copy of the private key behind. Appending within the capacity keeps
  // data() the same.
  ASSERT_LE(text.size() + kGetReplySpare, text.capacity());
  const char* before = text.data();
  text += "errno=0\n\n";
  EXPECT_EQ(text.data(), before);
}

}  // namespace
}  // namespace tavrin::wg
