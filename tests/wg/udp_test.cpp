// The UDP transport on loopback: batches (joined and cut by the kernel where it can) arrive
// whole, in order, with the right sender, in both families.
#include "wg/udp.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavrin::wg {
namespace {

std::vector<uint8_t> pattern(size_t len, size_t seed) {
  std::vector<uint8_t> d(len);
  for (size_t i = 0; i < len; i++) d[i] = uint8_t(seed * 31 + i);
  return d;
}

TEST(UdpTransport, BatchesArriveWholeAndInOrder) {
  auto a = createUdpTransport(), b = createUdpTransport();
  auto pa = a->open(0), pb = b->open(0);
  ASSERT_TRUE(pa.ok()) << pa.error().message();
  ASSERT_TRUE(pb.ok()) << pb.error().message();
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    auto to = parseIPPort(std::string(host) + ":" + std::to_string(*pb));
    ASSERT_TRUE(to);
    // A run of equal sizes with a short last one, then odd sizes.
    std::vector<size_t> sizes(40, 1452);
    sizes.push_back(300);
    for (size_t s : {1u, 1452u, 77u, 2000u, 16u}) sizes.push_back(s);
    std::vector<std::vector<uint8_t>> sent;
    std::vector<UdpMessage> msgs;
    for (size_t i = 0; i < sizes.size(); i++) sent.push_back(pattern(sizes[i], i));
    for (auto& d : sent) msgs.push_back({d.data(), d.size(), *to});
    ASSERT_FALSE(a->send(msgs));

    std::vector<std::vector<uint8_t>> got;
    std::vector<UdpMessage> in(2048);
    size_t which = to->ip.is6() ? 1 : 0;
    while (got.size() < sent.size()) {
      auto n = b->receive(which, in);
      ASSERT_TRUE(n.ok());
      for (size_t i = 0; i < *n; i++) {
        EXPECT_EQ(in[i].ep.port, *pa);
        got.emplace_back(in[i].buf, in[i].buf + in[i].len);
      }
    }
    EXPECT_EQ(got, sent) << host;
  }
}

// A receive with no entries waits for readiness only: the datagram stays for the next receive.
TEST(UdpTransport, ReceiveWithoutEntriesWaitsAndTakesNothing) {
  auto a = createUdpTransport(), b = createUdpTransport();
  auto pa = a->open(0), pb = b->open(0);
  ASSERT_TRUE(pa.ok() && pb.ok());
  auto to = parseIPPort("127.0.0.1:" + std::to_string(*pb));
  ASSERT_TRUE(to);
  std::vector<uint8_t> d = pattern(100, 1);
  UdpMessage out{d.data(), d.size(), *to};
  ASSERT_FALSE(a->send({&out, 1}));
  auto ready = b->receive(0, {});
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(*ready, 0u);
  std::vector<UdpMessage> in(64);
  auto n = b->receive(0, in);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(std::vector<uint8_t>(in[0].buf, in[0].buf + in[0].len), d);
}

TEST(UdpTransport, CloseWakesReceiversAndReopenWorks) {
  auto t = createUdpTransport();
  auto port = t->open(0);
  ASSERT_TRUE(port.ok());
  std::vector<UdpMessage> in(64);
  std::thread r([&] { EXPECT_FALSE(t->receive(0, in).ok()); });
  std::thread waiting([&] { EXPECT_FALSE(t->receive(1, {}).ok()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  t->close();
  r.join();
  waiting.join();
  auto again = t->open(*port);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *port);
  auto other = createUdpTransport();
  EXPECT_FALSE(other->open(*port).ok());  // taken
}

#ifdef __linux__
// While shedding, the kernel keeps about one initiation in kInitiationsKeptOneIn and every
// other message; once it stops, every initiation comes through again.
TEST(UdpTransport, SheddingDropsMostInitiationsAndNothingElse) {
  auto a = createUdpTransport(), b = createUdpTransport();
  auto pa = a->open(0), pb = b->open(0);
  ASSERT_TRUE(pa.ok() && pb.ok());
  auto to = parseIPPort("127.0.0.1:" + std::to_string(*pb));
  ASSERT_TRUE(to);
  std::vector<uint8_t> init(148, 0), data(32, 0), marker(40, 0);
  init[0] = 1;
  data[0] = 4;
  marker[0] = 4;
  // Sends rounds of initiations and data interleaved, each datagram on its own (the transport
  // would join a run into one segmented send, which the filter judges as one), each round
  // closed by a marker; counts what arrives.
  auto exchange = [&](size_t rounds, size_t perRound, size_t& inits, size_t& datas) {
    inits = datas = 0;
    std::vector<UdpMessage> in(2048);
    for (size_t r = 0; r < rounds; r++) {
      std::vector<UdpMessage> out;
      for (size_t i = 0; i < perRound; i++) {
        out.push_back({init.data(), init.size(), *to});
        out.push_back({data.data(), data.size(), *to});
      }
      out.push_back({marker.data(), marker.size(), *to});
      for (const UdpMessage& m : out) ASSERT_FALSE(a->send({&m, 1}));
      for (bool seen = false; !seen;) {
        auto n = b->receive(0, in);
        ASSERT_TRUE(n.ok());
        for (size_t i = 0; i < *n; i++) {
          if (in[i].len == init.size()) inits++;
          if (in[i].len == data.size()) datas++;
          if (in[i].len == marker.size()) seen = true;
        }
      }
    }
  };
  size_t inits = 0, datas = 0;
  b->shedInitiations(true);
  exchange(16, 100, inits, datas);
  EXPECT_EQ(datas, 1600u);
  // One in 16 of 1600 is 100 on average; the bounds are many standard deviations wide.
  EXPECT_GT(inits, 30u);
  EXPECT_LT(inits, 250u);
  b->shedInitiations(false);
  exchange(2, 100, inits, datas);
  EXPECT_EQ(inits, 200u);
  EXPECT_EQ(datas, 200u);
}
#endif

}  // namespace
}  // namespace tavrin::wg
