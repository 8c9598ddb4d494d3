// Two devices over real UDP on loopback, each over an in-process TUN pair whose other end
// the test drives.
#include "wg/device.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support.h"
#include "support/eventually.h"
#include "support/proc_counts.h"
#include "support/sanitizer.h"
#include "wg/uapi.h"

namespace tavrin::wg {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Checks a device's traffic, configuration text, memory use and shutdown from the outside, through
// its public calls, its TUN end and its configuration socket. The fixture brings up both sides
// before it connects them, because each needs the other's actual port. After that a test pushes
// packets into one side's app end, reads them at the other's, and compares the text from get()
// before and after a change. Failures are read through Error's truth value, so ASSERT_FALSE on a
// call means that it succeeded.
struct Side {
  Key priv = makePrivate();
  std::unique_ptr<Tun> app;  // the test's end of the TUN pair
  std::unique_ptr<Device> dev;
  std::string ip;
  uint16_t port = 0;
  std::vector<std::string> logged;
};

// Returns the value of the first line with this key, or an empty string if there is none. The
// leading newline in the search keeps a key from matching the tail of a longer one, but it also
// hides the text's first line unless the caller puts a newline in front. In
// "\nlisten_port=51820\n" the match is at 0, the value starts at 11 + 2 = 13, and "51820" comes
// back.
std::string getValue(const std::string& text, const std::string& key) {
  size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    open(a, "10.0.0.1");
    open(b, "10.0.0.2");
    // Peers are added only now, since a peer's endpoint needs the port that open() read back from
    // the other device.
    connect(a, b);
    connect(b, a);
  }

  void open(Side& s, const std::string& ip) {
    auto [app, devEnd] = createTunPair(1420);
    s.app = std::move(app);
    s.ip = ip;
    auto d = Device::create(std::move(devEnd), createUdpTransport(),
                            [&s](std::string_view l) { s.logged.emplace_back(l); });
    ASSERT_TRUE(d.ok());
    s.dev = std::move(*d);
    // Port 0 lets the system pick a free port, so parallel runs don't collide. The real number is
    // known only once the device is up, which is why it is read back from get() afterwards.
    ASSERT_FALSE(s.dev->set("private_key=" + keyToHex(s.priv) + "\nlisten_port=0\n"));
    ASSERT_FALSE(s.dev->up());
    s.port = uint16_t(std::stoi(getValue("\n" + *s.dev->get(), "listen_port")));
    ASSERT_NE(s.port, 0);
  }

  void connect(Side& self, Side& other) {
    ASSERT_FALSE(self.dev->set("public_key=" + keyToHex(publicOf(other.priv)) +
                               "\nendpoint=127.0.0.1:" + std::to_string(other.port) +
                               "\nallowed_ip=" + other.ip + "/32\n"));
  }

  void write(Side& s, const std::vector<uint8_t>& pkt) {
    // The packet sits behind kMinOffset bytes of headroom, and the span handed to the TUN covers
    // both, so the same offset has to go with the call.
    std::vector<uint8_t> buf(Tun::kMinOffset + pkt.size());
    std::copy(pkt.begin(), pkt.end(), buf.begin() + Tun::kMinOffset);
    std::span<uint8_t> one(buf);
    ASSERT_FALSE(s.app->write({&one, 1}, Tun::kMinOffset));
  }

  // Reads one packet from the app end, failing after a few seconds.
  std::vector<uint8_t> read(Side& s) {
    std::vector<uint8_t> buf(70000);
    std::span<uint8_t> one(buf);
    size_t size = 0;
    std::vector<uint8_t> out;
    std::thread watchdog;
    std::atomic<bool> done{false};
    // The read below waits without a limit, so this thread ends it by closing the app end if
    // nothing came within 5 seconds. That close is not undone: after one timeout the side is of no
    // more use to the test.
    watchdog = std::thread([&] {
      ::tavrin::testing::eventually([&] { return done.load(); }, 5s);
      if (!done) s.app->close();
    });
    auto n = s.app->read({&one, 1}, {&size, 1}, Tun::kMinOffset, Tun::kWaitForever);
    done = true;
    // The thread refers to locals of this call, and destroying a joinable std::thread ends the
    // process, so it has to be joined on every path.
    watchdog.join();
    // The reported size leaves out the headroom, hence the packet runs from kMinOffset to
    // kMinOffset + size. A failed read leaves the result empty.
    if (n.ok() && *n == 1) out.assign(buf.begin() + Tun::kMinOffset, buf.begin() + long(Tun::kMinOffset + size));
    return out;
  }

  Side a, b;
};

TEST_F(Devices, PacketsFlowBothWaysAndCountersAgree) {
  // Each packet is read at the far end before the next is written, so a loss shows up at its own
  // index and no data packet is in flight when the byte counters are compared.
  for (int i = 0; i < 20; i++) {
    auto pkt = ipv4Packet(a.ip, b.ip, 100 + size_t(i));
    write(a, pkt);
    ASSERT_EQ(read(b), pkt) << i;
    auto back = ipv4Packet(b.ip, a.ip, 1200);
    write(b, back);
    ASSERT_EQ(read(a), back) << i;
  }
  std::string ga = *a.dev->get(), gb = *b.dev->get();
  EXPECT_NE(getValue(ga, "last_handshake_time_sec"), "0");
  EXPECT_EQ(getValue(ga, "tx_bytes"), getValue(gb, "rx_bytes"));
  EXPECT_EQ(getValue(gb, "endpoint"), "127.0.0.1:" + std::to_string(a.port));
  EXPECT_TRUE(a.logged.empty());
}

// What statistics and peer lists read carries none of the device's secrets: the private key and
// the preshared keys are in get() only, and everything else of the peer sections is the same.
TEST_F(Devices, PeersTextCarriesNoKeyMaterial) {
  const std::string psk = keyToHex(makePrivate());
  ASSERT_FALSE(a.dev->set("fwmark=7\npublic_key=" + keyToHex(publicOf(b.priv)) + "\npreshared_key=" + psk + "\n"));
  auto full = a.dev->get();
  auto peers = a.dev->peers();
  ASSERT_TRUE(full.ok() && peers.ok());
  // Both secrets must be in the full text first; otherwise their absence from the peers text would
  // prove nothing.
  ASSERT_NE(full->find(keyToHex(a.priv)), std::string::npos);
  ASSERT_NE(full->find(psk), std::string::npos);
  EXPECT_EQ(peers->find(keyToHex(a.priv)), std::string::npos);
  EXPECT_EQ(peers->find(psk), std::string::npos);

  std::string want;
  // Rebuilds the expected text from get(): lines are skipped while want is empty, up to the first
  // public_key, and from there only preshared_key lines are dropped. So fwmark=7 falls away with
  // the device's section. The walk relies on the text ending in a newline, as at moves to nl + 1.
  for (size_t at = 0; at < full->size();) {
    size_t nl = full->find('\n', at);
    std::string line = full->substr(at, nl + 1 - at);
    at = nl + 1;
    bool device = want.empty() && line.rfind("public_key=", 0) != 0;
    if (!device && line.rfind("preshared_key=", 0) != 0) want += line;
  }
  EXPECT_EQ(*peers, want);
  EXPECT_EQ(peers->rfind("public_key=" + keyToHex(publicOf(b.priv)) + "\n", 0), 0u);
}

TEST_F(Devices, RebindKeepsTheTunnelWorking) {
  // This exchange completes a handshake first, so the packet after the rebinds tests an
  // established tunnel.
  write(a, ipv4Packet(a.ip, b.ip, 10));
  ASSERT_FALSE(read(b).empty());
  ASSERT_FALSE(a.dev->rebind());
  ASSERT_FALSE(b.dev->rebind());
  auto pkt = ipv4Packet(b.ip, a.ip, 10);
  write(b, pkt);
  EXPECT_EQ(read(a), pkt);
}

TEST_F(Devices, ListenPortInUseFailsWithEaddrinuseAndChangesNothing) {
  std::string before = *a.dev->get();
  std::string msg;
  // The new peer is valid by itself (64 hex digits are a 32-byte key), so finding the text
  // unchanged below shows that a port failure discards the whole request, not just its port line.
  std::string text = "listen_port=" + std::to_string(b.port) +
                     "\npublic_key=" + std::string(64, 'c') + "\n";
  EXPECT_EQ(a.dev->setWithErrno(text, &msg), EADDRINUSE);
  EXPECT_NE(msg.find(std::to_string(b.port)), std::string::npos);
  EXPECT_EQ(*a.dev->get(), before);
  // Here the valid line comes first: had it been applied before the unknown key was met, the
  // device would have moved to another port.
  EXPECT_EQ(a.dev->setWithErrno("listen_port=0\nbogus=1\n", &msg), EINVAL);
  EXPECT_EQ(*a.dev->get(), before);
  // Still working on its old port.
  auto pkt = ipv4Packet(b.ip, a.ip, 10);
  write(b, pkt);
  EXPECT_EQ(read(a), pkt);
}

TEST_F(Devices, SetKeepsTheKindOfItsFailure) {
  Error err = a.dev->set("listen_port=" + std::to_string(b.port) + "\n");
  EXPECT_TRUE(err.is(ErrKind::AddressInUse)) << err.message();
  EXPECT_NE(err.message().find(std::to_string(b.port)), std::string::npos) << err.message();
  err = a.dev->set("bogus=1\n");
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.is(ErrKind::AddressInUse)) << err.message();
}

TEST_F(Devices, ChangingTheListenPortWhileUpMovesTheSockets) {
  ASSERT_FALSE(a.dev->set("listen_port=0\n"));  // any other free port
  uint16_t moved = uint16_t(std::stoi(getValue("\n" + *a.dev->get(), "listen_port")));
  ASSERT_NE(moved, 0);
  // b was configured with a's old port. It can learn the new one only from the source address of
  // what a sends, so a has to speak first.
  write(a, ipv4Packet(a.ip, b.ip, 10));
  ASSERT_FALSE(read(b).empty());
  EXPECT_EQ(getValue(*b.dev->get(), "endpoint"), "127.0.0.1:" + std::to_string(moved));
}

// A burst touches the packet loops' batch buffers on both devices; once the tunnel has been quiet
// a while, those pages go back to the system.
TEST_F(Devices, ABurstsBuffersGoBackOnceQuiet) {
#ifdef UNDER_ADDRESS_SANITIZER
  GTEST_SKIP() << "under the address sanitizer, its shadow memory is what this would count";
#endif
  write(a, ipv4Packet(a.ip, b.ip, 10));
  ASSERT_FALSE(read(b).empty());  // handshake done, every loop running
  long before = ::tavrin::testing::anonymousKiB();
  ASSERT_GT(before, 0);

  constexpr size_t kBursts = 4, kPerBurst = 1000;
  auto pkt = ipv4Packet(a.ip, b.ip, 1300);
  std::vector<uint8_t> buf(Tun::kMinOffset + pkt.size());
  std::copy(pkt.begin(), pkt.end(), buf.begin() + Tun::kMinOffset);
  // All thousand spans share one buffer, which keeps the test's own memory from growing with the
  // burst.
  std::vector<std::span<uint8_t>> burst(kPerBurst, std::span<uint8_t>(buf));
  std::vector<uint8_t> in(256 * 2048);
  std::vector<std::span<uint8_t>> ins(256);
  std::vector<size_t> sizes(ins.size());
  for (size_t i = 0; i < ins.size(); i++) ins[i] = {in.data() + i * 2048, 2048};
  size_t got = 0;
  for (size_t k = 0; k < kBursts; k++) {
    ASSERT_FALSE(a.app->write(burst, Tun::kMinOffset));
    // Whatever arrives within a second of the burst; loopback may drop some under load.
    for (;;) {
      auto n = b.app->read(ins, sizes, Tun::kMinOffset, 1000);
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
      got += *n;
    }
  }
  long peak = ::tavrin::testing::anonymousKiB();
  // Of the 4 × 1000 packets sent, more than 1000 must arrive: loopback may lose many, but more
  // than a single burst's worth has to pass through both devices.
  ASSERT_GT(got, kPerBurst);
  ASSERT_GT(peak - before, 512) << "the burst touched too little to tell";

  long now = peak;
  // Growth must fall below a quarter of its peak: if the bursts added 8000 KiB, fewer than 2000
  // may remain. The condition stores each reading in now, so a failure prints the last one.
  EXPECT_TRUE(::tavrin::testing::eventually([&] { return (now = ::tavrin::testing::anonymousKiB()) - before < (peak - before) / 4; }, 20s))
      << "before the burst " << before << " KiB, after it " << peak << " KiB, now " << now << " KiB";
}

TEST_F(Devices, CloseStopsEverythingAndIsFinal) {
  a.dev->close();
  // A second close must be harmless, and the calls after it must report failure instead of
  // reviving the device.
  a.dev->close();
  EXPECT_FALSE(a.dev->get().ok());
  EXPECT_TRUE(a.dev->set("listen_port=1\n"));
  EXPECT_TRUE(a.dev->up());
  // The TUN device is gone: its other end reports closed.
  std::vector<uint8_t> buf(100);
  std::span<uint8_t> one(buf);
  size_t size;
  // Reads the app end directly, because the fixture's read() closes that end itself on a timeout
  // and its empty result could not tell the two cases apart.
  EXPECT_FALSE(a.app->read({&one, 1}, {&size, 1}, Tun::kMinOffset, Tun::kWaitForever).ok());
}

// The configuration socket answers like wireguard-go's: get, set, errno on bad input.
TEST_F(Devices, ConfigurationSocket) {
  auto dir = std::filesystem::temp_directory_path() / ("wgsock-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_FALSE(a.dev->serveUapi("tst0", dir.string()));
  EXPECT_TRUE(b.dev->serveUapi("tst0", dir.string()));  // taken by a live device

  // Sends one request on a fresh connection and collects the reply up to the blank line that ends
  // it, or until the socket closes or fails. The checks inside are EXPECT because ASSERT returns
  // no value, which a lambda returning a string cannot do. The :: prefixes pick the system calls
  // over the fixture's methods of the same names.
  auto ask = [&](const std::string& req) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = (dir / "tst0.sock").string();
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
    std::string reply;
    char buf[4096];
    while (reply.find("\n\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, size_t(n));
    }
    ::close(fd);
    return reply;
  };
  std::string got = ask("get=1\n\n");
  EXPECT_EQ(got, *a.dev->get() + "errno=0\n\n");
  // 70000 is above 65535, the highest port, and 22 is EINVAL, the same code setWithErrno gives for
  // bad text.
  EXPECT_EQ(ask("set=1\nlisten_port=70000\n\n"), "errno=22\n\n");
  EXPECT_EQ(ask("set=1\nfwmark=0\n\n"), "errno=0\n\n");
  EXPECT_EQ(ask("get=2\n\n"), "errno=22\n\n");
  a.dev->close();
  EXPECT_FALSE(std::filesystem::exists(dir / "tst0.sock"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrin::wg
