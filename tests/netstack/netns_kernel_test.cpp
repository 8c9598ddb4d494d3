// The user-space stack against the kernel's TCP: our interface (10.88.0.2) is wired to a TUN
// device (10.88.0.1) in a namespace of the test's own, with loss injected on the wire.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>

#include "net/tcp.h"
#include "netstack/netstack.h"
#include "support.h"
#include "support/eventually.h"

namespace tavrin::nstest {
namespace {

using namespace std::chrono_literals;

// Drops packets at random, and for a moment now and then everything from the kernel's side,
// as an input queue that overflows would.
class Loss {
 public:
  Loss(double rate, std::chrono::milliseconds burstEvery, std::chrono::milliseconds burstLength)
      : rate_(rate), every_(burstEvery), length_(burstLength) {}
  bool keep(int dir) {
    std::lock_guard lk(mu_);
    if (!on) return true;
    if (dir == 1 && every_.count() > 0 && (Clock::now() - start_) % every_ >= every_ - length_) return false;
    return std::uniform_real_distribution<double>(0, 1)(rng_) >= rate_;
  }
  std::atomic<bool> on{true};

 private:
  std::mutex mu_;
  std::mt19937 rng_{42};
  double rate_;
  std::chrono::milliseconds every_, length_;
  Clock::time_point start_ = Clock::now();
};

class KernelPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = netnsSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    tag = std::to_string(getpid() % 100000);
    ns = std::make_unique<Netns>("tvk" + tag);
    std::unique_ptr<Tun> kernel;
    {
      InNetns in(ns->name);
      ASSERT_TRUE(in.ok());
      auto t = createTun("tvk" + tag, 1280);
      ASSERT_TRUE(t.ok()) << t.error().message();
      kernel = std::move(*t);
    }
    ASSERT_EQ(sh("ip -n " + ns->name + " addr add 10.88.0.1/24 dev tvk" + tag), 0);
    ASSERT_EQ(sh("ip -n " + ns->name + " link set tvk" + tag + " up"), 0);
    // Small socket buffers: the kernel's windows close and its sends block often.
    sh(ns->exec("sysctl -q -w net.ipv4.tcp_rmem='4096 32768 65536' net.ipv4.tcp_wmem='4096 32768 65536'"));
    auto itf = netstack::createInterface(IP::v4(10, 88, 0, 2), 1280);
    ASSERT_TRUE(itf.ok());
    net = itf->net;
    wire = std::make_unique<Wire>(std::move(itf->tun), std::move(kernel),
                                  [this](int dir, std::span<const uint8_t>) { return !loss || loss->keep(dir); });
  }
  void TearDown() override {
    // Everything the kernel side holds is closed first, so its threads end.
    for (auto& l : listeners) (void)l->close();
    {
      std::lock_guard lk(mu);
      for (auto& c : kernelConns) (void)c->close();
    }
    for (auto& t : acceptors) t.join();
    for (auto& t : threads) t.join();  // no acceptor adds to them any more
    wire.reset();
    ns.reset();
  }

  // A kernel-side server in the namespace: for each connection, fn on a thread of its own.
  void serveInNs(uint16_t port, std::function<void(Conn&)> fn) {
    InNetns in(ns->name);
    auto ln = listenTCP("tcp", "10.88.0.1:" + std::to_string(port));
    ASSERT_TRUE(ln.ok()) << ln.error().message();
    ListenerPtr l = *ln;
    listeners.push_back(l);
    acceptors.emplace_back([this, l, fn] {
      for (;;) {
        auto c = l->accept();
        if (!c) break;
        std::shared_ptr<Conn> conn(std::move(*c));
        std::lock_guard lk(mu);
        kernelConns.push_back(conn);
        threads.emplace_back([fn, conn] { fn(*conn); });
      }
    });
  }

  std::string tag;
  std::unique_ptr<Netns> ns;
  std::shared_ptr<netstack::Net> net;
  std::unique_ptr<Wire> wire;
  std::unique_ptr<Loss> loss;
  std::vector<ListenerPtr> listeners;
  std::mutex mu;
  std::vector<std::shared_ptr<Conn>> kernelConns;
  std::vector<std::thread> acceptors, threads;
};

TEST_F(KernelPeer, DialListenAndHalfCloseWithTheKernel) {
  serveInNs(9001, [](Conn& c) {
    char buf[65536];
    size_t total = 0;
    for (;;) {
      auto n = c.read(buf, sizeof buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    std::string reply = std::to_string(total);  // after our half-close
    (void)c.write(reply.data(), reply.size());
    (void)c.closeWrite();
  });
  auto c = net->dial(Context::withTimeout(Context(), 10s), "tcp", "10.88.0.1:9001");
  ASSERT_TRUE(c.ok()) << c.error().message();
  std::string data(3 << 20, 'z');
  ASSERT_FALSE((*c)->write(data.data(), data.size()));
  ASSERT_FALSE((*c)->closeWrite());
  (*c)->setReadDeadline(Clock::now() + 30s);
  char buf[32];
  auto n = (*c)->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), std::to_string(data.size()));

  // The kernel dials us; the connection reports the kernel's address.
  auto ours = net->listen("tcp", ":9002");
  ASSERT_TRUE(ours.ok());
  auto acc = std::async(std::launch::async, [&] { return (*ours)->accept(); });
  EXPECT_EQ(sh(ns->exec("sh -c 'echo hello | socat - TCP:10.88.0.2:9002'")), 0);
  auto s = acc.get();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->remoteAddr().ip, IP::v4(10, 88, 0, 1));
  (*s)->setReadDeadline(Clock::now() + 10s);
  auto got = (*s)->read(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), "hello\n");
}

// Two-way bulk transfers over a lossy wire, with a kernel peer that echoes like cat: it stops
// reading while its own send is blocked, because our reader pauses now and then. Every
// connection must finish; one that makes no progress for 30 seconds has stalled for good.
// lwIP 2.1.3 as released stalls here in most runs: it sent past the kernel's window, the
// kernel then dropped our acknowledgements as out of window, and a segment could be left
// behind in its retransmission queue for ever (third_party/patches/lwip-0002 to 0004).
TEST_F(KernelPeer, FullDuplexUnderLossNeverStalls) {
  loss = std::make_unique<Loss>(0.02, 1000ms, 30ms);
  loss->on = false;  // once the connections stand
  serveInNs(9003, [](Conn& c) {
    char buf[16384];
    for (;;) {
      auto n = c.read(buf, sizeof buf);
      if (!n || *n == 0) break;
      if (c.write(buf, *n)) break;
    }
    (void)c.closeWrite();
  });
  constexpr int kConns = 8;
  constexpr size_t kBytes = 6 << 20;
  struct Progress {
    std::atomic<size_t> echoed{0};
    std::atomic<bool> done{false};
    std::string error;
  };
  std::vector<Progress> progress(kConns);
  std::vector<std::thread> ts;
  std::vector<ConnPtr> conns(kConns);
  for (int i = 0; i < kConns; i++) {
    auto c = net->dial(Context::withTimeout(Context(), 30s), "tcp", "10.88.0.1:9003");
    ASSERT_TRUE(c.ok()) << c.error().message();
    conns[size_t(i)] = std::move(*c);
  }
  loss->on = true;
  for (int i = 0; i < kConns; i++) {
    Conn& c = *conns[size_t(i)];
    Progress& p = progress[size_t(i)];
    ts.emplace_back([&c, i] {
      std::string chunk(65536, char('a' + i));
      for (size_t sent = 0; sent < kBytes; sent += chunk.size())
        if (c.write(chunk.data(), chunk.size())) return;
      (void)c.closeWrite();
    });
    ts.emplace_back([&c, &p, i] {
      char buf[65536];
      size_t since = 0;
      for (;;) {
        auto n = c.read(buf, sizeof buf);
        if (!n) {
          p.error = n.error().message();
          break;
        }
        if (*n == 0) break;
        for (size_t k = 0; k < *n; k++)
          if (buf[k] != char('a' + i)) {
            p.error = "corrupt data";
            (void)c.close();
            return;
          }
        p.echoed += *n;
        since += *n;
        if (since > (256 << 10)) {  // a reader that pauses: the kernel's send blocks meanwhile
          since = 0;
          std::this_thread::sleep_for(100ms);
        }
      }
      p.done = true;
    });
  }
  // Watch for progress; a connection that stands still for 30 s has stalled.
  std::vector<size_t> last(kConns, 0);
  std::vector<Clock::time_point> moved(kConns, Clock::now());
  std::string stalled;
  ::tavrin::testing::eventually([&] {
    bool all = true;
    for (int i = 0; i < kConns; i++) {
      auto& p = progress[size_t(i)];
      if (p.done) continue;
      all = false;
      if (p.echoed != last[size_t(i)]) {
        last[size_t(i)] = p.echoed;
        moved[size_t(i)] = Clock::now();
      } else if (Clock::now() - moved[size_t(i)] > 30s && stalled.empty()) {
        stalled = "connection " + std::to_string(i) + " stalled at " + std::to_string(p.echoed) + " of " +
                  std::to_string(kBytes) + " bytes";
      }
    }
    return all || !stalled.empty();
  }, 300s);
  EXPECT_EQ(stalled, "");
  if (!stalled.empty()) printf("the kernel's side:\n%s\n", shOut(ns->exec("ss -tinoe")).c_str());
  loss->on = false;
  for (auto& c : conns) (void)c->close();
  for (auto& t : ts) t.join();
  for (int i = 0; i < kConns; i++) {
    SCOPED_TRACE(i);
    if (stalled.empty()) {
      EXPECT_EQ(progress[size_t(i)].error, "");
      EXPECT_EQ(progress[size_t(i)].echoed.load(), kBytes);
    }
  }
}

// Receive windows start small and grow as the reader keeps up; closing after everything was
// read is still an orderly close (a FIN, never a reset), with and without window scaling.
TEST_F(KernelPeer, ClosingAfterReadingEverythingIsOrderly) {
  for (bool scaling : {true, false}) {
    SCOPED_TRACE(scaling ? "window scaling" : "no window scaling");
    sh(ns->exec(std::string("sysctl -q -w net.ipv4.tcp_window_scaling=") + (scaling ? "1" : "0")));
    const uint16_t port = scaling ? 9004 : 9005;
    auto ending = std::make_shared<std::promise<std::string>>();
    auto ended = ending->get_future();
    serveInNs(port, [ending](Conn& c) {
      std::string data(2 << 20, 'k');
      if (Error err = c.write(data.data(), data.size())) return ending->set_value("write: " + err.message());
      (void)c.closeWrite();
      char buf[64];
      auto n = c.read(buf, sizeof buf);
      ending->set_value(n.ok() ? "read " + std::to_string(*n) : n.error().message());
    });
    auto c = net->dial(Context::withTimeout(Context(), 10s), "tcp", "10.88.0.1:" + std::to_string(port));
    ASSERT_TRUE(c.ok()) << c.error().message();
    (*c)->setReadDeadline(Clock::now() + 30s);
    size_t total = 0;
    char buf[65536];
    for (;;) {
      auto n = (*c)->read(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << n.error().message();
      if (*n == 0) break;
      total += *n;
    }
    EXPECT_EQ(total, size_t(2 << 20));
    ASSERT_FALSE((*c)->close());
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ended.get(), "read 0");
  }
}

}  // namespace
}  // namespace tavrin::nstest
