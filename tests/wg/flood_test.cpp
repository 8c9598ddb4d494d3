// A device under a flood of handshake initiations, over an in-memory UDP transport that the
// test plays both ends of: the tunnel's data must not wait for the handshakes. The seam is
// the transport: it can hold back the cookie replies the handshake work sends, standing in
// for a handshake worker that is slow or stuck.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support.h"
#include "support/eventually.h"
#include "wg/cookie.h"
#include "wg/device.h"
#include "wg/noise.h"
#include "wg/uapi.h"

namespace tavrin::wg {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A datagram on the wire; ep is the sender of what the device receives and the destination
// of what it sends.
struct Datagram {
  IPPort ep;
  std::vector<uint8_t> data;
};

// One receive queue fed by the test, batch by batch; sends are recorded. While held, a send
// that carries a cookie reply waits until released (or until the transport closes).
class MemoryUdp final : public UdpTransport {
 public:
  Result<uint16_t> open(uint16_t) override {
    std::lock_guard lk(mu_);
    closed_ = false;
    return uint16_t(51820);
  }
  void close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  size_t receivers() const override { return 1; }
  Result<size_t> receive(size_t, std::span<UdpMessage> msgs) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !inbox_.empty(); });
    if (closed_) return Error("closed");
    if (msgs.empty()) return size_t(0);  // only waiting until there is something to take
    current_ = std::move(inbox_.front());
    inbox_.pop_front();
    size_t n = std::min(current_.size(), msgs.size());
    for (size_t i = 0; i < n; i++)
      msgs[i] = {current_[i].data.data(), current_[i].data.size(), current_[i].ep};
    return n;
  }
  Error send(std::span<const UdpMessage> msgs) override {
    std::unique_lock lk(mu_);
    for (const UdpMessage& m : msgs) {
      bool cookie = m.len >= 4 && getLe32(m.buf) == kCookieReply;
      cv_.wait(lk, [&] { return closed_ || !cookie || !holdCookies_; });
      sent_.push_back({m.ep, {m.buf, m.buf + m.len}});
    }
    return {};
  }
  Error setMark(uint32_t) override { return {}; }

  // One receive's worth of datagrams.
  void deliver(std::vector<Datagram> batch) {
    std::lock_guard lk(mu_);
    inbox_.push_back(std::move(batch));
    cv_.notify_all();
  }
  void holdCookieReplies(bool hold) {
    std::lock_guard lk(mu_);
    holdCookies_ = hold;
    cv_.notify_all();
  }
  // The first sent datagram of that type not taken before, if any.
  std::optional<Datagram> take(uint32_t type) {
    std::lock_guard lk(mu_);
    for (auto it = sent_.begin(); it != sent_.end(); ++it)
      if (it->data.size() >= 4 && getLe32(it->data.data()) == type) {
        Datagram s = std::move(*it);
        sent_.erase(it);
        return s;
      }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool holdCookies_ = false;
  std::deque<std::vector<Datagram>> inbox_;
  std::vector<Datagram> current_;
  std::vector<Datagram> sent_;
};

class Flood : public ::testing::Test {
 protected:
  void SetUp() override {
    auto udp = std::make_unique<MemoryUdp>();
    wire = udp.get();
    auto [appEnd, devEnd] = createTunPair(1420);
    app = std::move(appEnd);
    auto d = Device::create(std::move(devEnd), std::move(udp), nullptr);
    ASSERT_TRUE(d.ok());
    dev = std::move(*d);
    ASSERT_FALSE(dev->set("private_key=" + keyToHex(devPriv) + "\npublic_key=" +
                          keyToHex(publicOf(peerPriv)) + "\nendpoint=" + peerAddr.str() +
                          "\nallowed_ip=10.0.0.2/32\n"));
    ASSERT_FALSE(dev->up());
    ConfigChange c;
    UapiError err;
    ASSERT_TRUE(parseSet("private_key=" + keyToHex(peerPriv) + "\npublic_key=" +
                             keyToHex(publicOf(devPriv)) + "\nendpoint=" + devAddr.str() +
                             "\nallowed_ip=10.0.0.1/32\n",
                         c, err));
    RecordingOutbox out;
    peer.apply(c, out);
    peer.setUp(true, out);
  }

  void TearDown() override {
    if (wire) wire->holdCookieReplies(false);
    if (dev) dev->close();
  }

  // The peer seals one packet for the device; what it sends goes over the wire as one batch.
  void peerSends(size_t payload) {
    auto pkt = ipv4Packet("10.0.0.2", "10.0.0.1", payload);
    std::vector<uint8_t> buf(pkt.size() + kDataOverhead);
    memcpy(buf.data() + kDataHeaderLen, pkt.data(), pkt.size());
    TxPacket t{buf.data(), pkt.size(), buf.size(), {}, false};
    RecordingOutbox out;
    peer.seal({&t, 1}, out);
    std::vector<Datagram> batch;
    for (Sent& s : out.take()) batch.push_back({peerAddr, std::move(s.data)});
    if (t.send) batch.push_back({peerAddr, {buf.begin(), buf.begin() + long(t.len)}});
    wire->deliver(std::move(batch));
  }

  // What the device sent, handed to the peer core; the peer's answers go back over the wire.
  void peerReceives(const Datagram& s) {
    std::vector<uint8_t> data = s.data;
    RxPacket r{data.data(), data.size(), devAddr, false};
    RecordingOutbox out;
    peer.open({&r, 1}, out);
    std::vector<Datagram> batch;
    for (Sent& o : out.take()) batch.push_back({peerAddr, std::move(o.data)});
    if (!batch.empty()) wire->deliver(std::move(batch));
  }

  // One packet from the app end of the TUN pair; empty after a few seconds without one.
  std::vector<uint8_t> readApp() {
    std::vector<uint8_t> buf(70000);
    std::span<uint8_t> one(buf);
    size_t size = 0;
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      ::tavrin::testing::eventually([&] { return done.load(); }, 5s);
      if (!done) app->close();
    });
    auto n = app->read({&one, 1}, {&size, 1}, Tun::kMinOffset, Tun::kWaitForever);
    done = true;
    watchdog.join();
    if (!n.ok() || *n != 1) return {};
    return {buf.begin() + Tun::kMinOffset, buf.begin() + long(Tun::kMinOffset + size)};
  }

  // count initiations with a valid MAC1 for the device, from a stranger who knows its public
  // key: each one costs the device handshake work, none can complete.
  std::vector<Datagram> strangerInitiations(size_t count) {
    CookieGenerator gen;
    gen.init(publicOf(devPriv));
    std::vector<Datagram> batch;
    for (size_t i = 0; i < count; i++) {
      MsgInitiation msg;
      mustRandomBytes(&msg, sizeof msg);
      putLe32(msg.type, kInitiation);
      gen.addMacs(reinterpret_cast<uint8_t*>(&msg), sizeof msg, 0);
      auto* p = reinterpret_cast<const uint8_t*>(&msg);
      batch.push_back({stranger, {p, p + sizeof msg}});
    }
    return batch;
  }

  Key devPriv = makePrivate(), peerPriv = makePrivate();
  IPPort devAddr = ep("192.0.2.1:51820"), peerAddr = ep("192.0.2.2:51820");
  IPPort stranger = ep("198.51.100.9:999");
  Core peer{systemClock()};
  MemoryUdp* wire = nullptr;
  std::unique_ptr<Tun> app;
  std::unique_ptr<Device> dev;
};

// While the handshake work is stuck on a burst of initiations, the established session's
// data still gets through; once it moves again, the burst (more than an eighth of the
// handshake queue: the device is under load) is answered with cookie replies.
TEST_F(Flood, DataIsDeliveredWhileHandshakesWait) {
  peerSends(100);  // waits in the peer for the handshake
  std::optional<Datagram> resp;
  ASSERT_TRUE(::tavrin::testing::eventually([&] { return (resp = wire->take(kResponse)).has_value(); }));
  peerReceives(*resp);
  ASSERT_EQ(readApp(), ipv4Packet("10.0.0.2", "10.0.0.1", 100));

  wire->holdCookieReplies(true);
  wire->deliver(strangerInitiations(1000));
  for (size_t payload : {200, 300}) {
    peerSends(payload);
    ASSERT_EQ(readApp(), ipv4Packet("10.0.0.2", "10.0.0.1", payload)) << payload;
  }

  wire->holdCookieReplies(false);
  std::optional<Datagram> cookie;
  ASSERT_TRUE(::tavrin::testing::eventually([&] { return (cookie = wire->take(kCookieReply)).has_value(); }));
  EXPECT_EQ(cookie->ep, stranger);
  EXPECT_EQ(cookie->data.size(), sizeof(MsgCookieReply));
}

#ifdef __linux__
// How many threads of this process run at a lower priority (a higher niceness) than the
// calling one, from /proc.
size_t threadsBelowOurPriority() {
  int ours = getpriority(PRIO_PROCESS, 0);
  size_t below = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;  // the thread ended while we looked
    // After the name: state, then fifteen fields up to the niceness.
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 0; i < 17 && fields >> field; i++) {
    }
    if (fields && std::stoi(field) > ours) below++;
  }
  return below;
}

// On a contested core the handshake work gives way to the tunnel's data: the device's
// handshake worker, and only it, runs below the packet threads' priority, and handshakes
// still complete.
TEST_F(Flood, HandshakeWorkerGivesWayToThePacketThreads) {
  // The worker sets its own priority as it starts, which may be after up() returned.
  EXPECT_TRUE(::tavrin::testing::eventually([] { return threadsBelowOurPriority() == 1; }));
  peerSends(100);
  std::optional<Datagram> resp;
  ASSERT_TRUE(::tavrin::testing::eventually([&] { return (resp = wire->take(kResponse)).has_value(); }));
  peerReceives(*resp);
  EXPECT_EQ(readApp(), ipv4Packet("10.0.0.2", "10.0.0.1", 100));
  dev->close();
  EXPECT_EQ(threadsBelowOurPriority(), 0u);
}
#endif

}  // namespace
}  // namespace tavrin::wg
