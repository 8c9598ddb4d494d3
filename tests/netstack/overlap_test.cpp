// Two networks with the same range in one process: our interfaces a1 and a2 both have
// 10.5.0.2, their peers p1 and p2 both 10.5.0.1. Traffic of one never reaches the other:
// not connections, not resets, not the effects of one of them going down.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "netstack/netstack.h"
#include "support.h"

namespace tavrin::nstest {
namespace {

using namespace std::chrono_literals;

// Serves each connection with one line naming the server, then closes it.
std::thread serveName(ListenerPtr ln, std::string name) {
  return std::thread([ln, name] {
    for (;;) {
      auto c = ln->accept();
      if (!c) return;
      (void)(*c)->write(name.data(), name.size());
      (void)(*c)->close();
    }
  });
}

std::string fetch(netstack::Net& net, const std::string& addr) {
  auto c = net.dial(Context::withTimeout(Context(), 5s), "tcp", addr);
  if (!c) return "error: " + c.error().message();
  (*c)->setReadDeadline(Clock::now() + 5s);
  std::string out;
  char buf[64];
  for (;;) {
    auto n = (*c)->read(buf, sizeof buf);
    if (!n) return "error: " + n.error().message();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

struct Side {
  std::shared_ptr<netstack::Net> mine, peer;
  std::unique_ptr<Wire> wire;
  std::atomic<int> packets{0};
};

void makeSide(Side& s) {
  auto mine = netstack::createInterface(IP::v4(10, 5, 0, 2), 1280);
  auto peer = netstack::createInterface(IP::v4(10, 5, 0, 1), 1280);
  ASSERT_TRUE(mine.ok() && peer.ok());
  s.mine = mine->net;
  s.peer = peer->net;
  s.wire = std::make_unique<Wire>(std::move(mine->tun), std::move(peer->tun), [&s](int, std::span<const uint8_t>) {
    s.packets++;
    return true;
  });
}

TEST(Netstack, OverlappingNetworksStayApart) {
  Side one, two;
  makeSide(one);
  makeSide(two);
  std::vector<ListenerPtr> listeners;
  std::vector<std::thread> servers;
  auto serve = [&](netstack::Net& net, const std::string& addr, const std::string& name) {
    auto ln = net.listen("tcp", addr);
    ASSERT_TRUE(ln.ok()) << addr << ": " << ln.error().message();
    listeners.push_back(*ln);
    servers.push_back(serveName(*ln, name));
  };
  // The same address and port on both of our interfaces, and on both peers.
  serve(*one.mine, "10.5.0.2:80", "a1");
  serve(*two.mine, "10.5.0.2:80", "a2");
  serve(*one.peer, "10.5.0.1:90", "p1");
  serve(*two.peer, "10.5.0.1:90", "p2");

  EXPECT_EQ(fetch(*one.mine, "10.5.0.1:90"), "p1");
  EXPECT_EQ(fetch(*two.mine, "10.5.0.1:90"), "p2");
  EXPECT_EQ(fetch(*one.peer, "10.5.0.2:80"), "a1");
  EXPECT_EQ(fetch(*two.peer, "10.5.0.2:80"), "a2");

  // A reset for a closed port goes back where the SYN came from.
  std::this_thread::sleep_for(200ms);
  int before = one.packets;
  std::string refused = fetch(*two.peer, "10.5.0.2:81");
  EXPECT_NE(refused.find("connection refused"), std::string::npos) << refused;
  EXPECT_EQ(one.packets.load(), before) << "the other network's wire carried a packet";

  // A connection on the second network outlives the first network going down, though both
  // have the same local address.
  auto ln = two.mine->listen("tcp", ":91");
  ASSERT_TRUE(ln.ok());
  auto accepted = std::async(std::launch::async, [&] { return (*ln)->accept(); });
  auto c = two.peer->dial(Context::withTimeout(Context(), 5s), "tcp", "10.5.0.2:91");
  ASSERT_TRUE(c.ok());
  auto s = accepted.get();
  ASSERT_TRUE(s.ok());
  one.wire->close();
  ASSERT_FALSE((*c)->write("still", 5));
  char buf[5];
  (*s)->setReadDeadline(Clock::now() + 5s);
  auto n = (*s)->read(buf, 5);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "still");
  EXPECT_EQ(fetch(*two.mine, "10.5.0.1:90"), "p2");

  for (auto& l : listeners) (void)l->close();
  for (auto& t : servers) t.join();
}

}  // namespace
}  // namespace tavrin::nstest
