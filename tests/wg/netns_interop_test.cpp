// Our device against the reference wireguard-go, configured with the standard wg tool, in
// two network namespaces joined by a veth pair (see interop.h).
#include <sstream>

#include "interop.h"

namespace tavrin::wg {
namespace {

using namespace testing;

TEST_F(Interop, HandshakeWeInitiate) {
  startEcho(link->b);
  EXPECT_TRUE(echoes(link->a, "10.77.0.2"));
  std::string got = *dev->get();
  EXPECT_NE(field(got, "last_handshake_time_sec"), "0");
  EXPECT_NE(ref->wgOut("show " + ref->ifname + " latest-handshakes").find("\t1"), std::string::npos);
  EXPECT_TRUE(logged.empty());
}

TEST_F(Interop, HandshakeTheyInitiate) {
  startEcho(link->a);
  EXPECT_TRUE(echoes(link->b, "10.77.0.1"));
  EXPECT_NE(field(*dev->get(), "last_handshake_time_sec"), "0");
}

TEST_F(Interop, TcpTransferBothWaysWithChecksums) {
  transfer(link->a, link->b, "10.77.0.2", 32);
  transfer(link->b, link->a, "10.77.0.1", 32);
  std::string got = *dev->get();
  EXPECT_GT(std::stoull(field(got, "tx_bytes")), 32ull << 20);
  EXPECT_GT(std::stoull(field(got, "rx_bytes")), 32ull << 20);
}

TEST_F(Interop, PeerRemovedAndReAdded) {
  startEcho(link->b);
  ASSERT_TRUE(echoes(link->a, "10.77.0.2"));
  ASSERT_FALSE(dev->set("public_key=" + b64ToHex(ref->pub) + "\nremove=true\n"));
  EXPECT_EQ(field(*dev->get(), "public_key"), "");
  EXPECT_FALSE(echoes(link->a, "10.77.0.2", 3));
  ASSERT_FALSE(dev->set(ourPeerText()));
  EXPECT_TRUE(echoes(link->a, "10.77.0.2"));
}

TEST_F(Interop, EndpointsRoamBothWays) {
  startEcho(link->b);
  ASSERT_TRUE(echoes(link->a, "10.77.0.2"));
  // We move to another port: wireguard-go follows our authenticated packets.
  {
    InNetns in(link->a.name);  // new sockets belong to the namespace of the calling thread
    ASSERT_FALSE(dev->set("listen_port=51829\n"));
  }
  ASSERT_TRUE(echoes(link->a, "10.77.0.2"));
  EXPECT_NE(ref->wgOut("show " + ref->ifname + " endpoints").find(link->aAddr + ":51829"),
            std::string::npos);
  // They move: we follow theirs.
  ASSERT_EQ(sh(link->b.exec("wg set " + ref->ifname + " listen-port 51828")), 0);
  echo.reset();
  startEcho(link->a);
  ASSERT_TRUE(echoes(link->b, "10.77.0.1"));
  EXPECT_EQ(field(*dev->get(), "endpoint"), link->bAddr + ":51828");
}

TEST_F(Interop, PersistentKeepaliveSeenOnTheWire) {
  // Count the 32-byte keepalives (UDP length 40) that reach ns b from our port.
  ASSERT_EQ(sh(link->b.exec("nft add table inet tvw")), 0);
  sh(link->b.exec("nft 'add chain inet tvw in { type filter hook input priority 0; }'"));
  sh(link->b.exec("nft add rule inet tvw in udp sport 51821 udp length 40 counter"));
  ASSERT_FALSE(dev->set("public_key=" + b64ToHex(ref->pub) + "\npersistent_keepalive_interval=1\n"));
  std::this_thread::sleep_for(4500ms);
  std::string rules = shOut(link->b.exec("nft list chain inet tvw in"));
  size_t at = rules.find("packets ");
  ASSERT_NE(at, std::string::npos) << rules;
  int packets = std::stoi(rules.substr(at + 8));
  EXPECT_GE(packets, 3) << rules;
  EXPECT_LE(packets, 6) << rules;
  EXPECT_EQ(field(*dev->get(), "persistent_keepalive_interval"), "1");
}

TEST_F(Interop, WrongKeyNeverCompletes) {
  // wireguard-go expects some other key than ours.
  ASSERT_EQ(sh(link->b.exec("wg set " + ref->ifname + " peer " + hexToB64(keyToHex(ourPub)) +
                            " remove")),
            0);
  Key other = publicOf(makePrivate());
  ASSERT_EQ(sh(link->b.exec("wg set " + ref->ifname + " peer " + hexToB64(keyToHex(other)) +
                            " allowed-ips 10.77.0.1/32")),
            0);
  startEcho(link->b);
  EXPECT_FALSE(echoes(link->a, "10.77.0.2", 6));
  EXPECT_EQ(field(*dev->get(), "last_handshake_time_sec"), "0");
  EXPECT_EQ(field(*dev->get(), "rx_bytes"), "0");
}

TEST_F(Interop, WgShowReadsOurSocketLikeGet) {
  ASSERT_FALSE(dev->serveUapi(ourIf));
  startEcho(link->b);
  ASSERT_TRUE(echoes(link->a, "10.77.0.2"));
  std::this_thread::sleep_for(300ms);  // let the last acknowledgements settle
  std::string got = *dev->get();
  std::string dump = shOut("wg show " + ourIf + " dump");
  // Line 1: private key, public key, port, fwmark. Line 2: the peer.
  std::istringstream lines(dump);
  std::string devLine, peerLine;
  std::getline(lines, devLine);
  std::getline(lines, peerLine);
  std::istringstream d(devLine), p(peerLine);
  std::string priv, pub, port, fwmark, ppub, psk, ep, ips, hs, rx, tx, ka;
  d >> priv >> pub >> port >> fwmark;
  p >> ppub >> psk >> ep >> ips >> hs >> rx >> tx >> ka;
  EXPECT_EQ(b64ToHex(priv), keyToHex(ourPriv));
  EXPECT_EQ(b64ToHex(pub), keyToHex(ourPub));
  EXPECT_EQ(port, "51821");
  EXPECT_EQ(b64ToHex(ppub), b64ToHex(ref->pub));
  EXPECT_EQ(ep, field(got, "endpoint"));
  EXPECT_EQ(ips, "10.77.0.2/32");
  EXPECT_EQ(hs, field(got, "last_handshake_time_sec"));
  EXPECT_EQ(rx, field(got, "rx_bytes"));
  EXPECT_EQ(tx, field(got, "tx_bytes"));
  // And wg can configure us through it.
  ASSERT_EQ(sh("wg set " + ourIf + " peer " + ref->pub + " persistent-keepalive 7"), 0);
  EXPECT_EQ(field(*dev->get(), "persistent_keepalive_interval"), "7");
}

}  // namespace
}  // namespace tavrin::wg
