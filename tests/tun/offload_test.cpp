// TCP segmentation and coalescing for the TUN offloads: cutting a super-packet and joining
// the pieces again gives back what the kernel would, with valid checksums throughout.
#include "tun/offload.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace tavrin::offload {
namespace {

using Bytes = std::vector<uint8_t>;


// A TCP/IP packet with a correct checksum (v6 or v4), `payload` bytes of pattern.
Bytes tcpPacket(bool v6, uint32_t seq, size_t payload, uint8_t flags = 0x10, uint8_t seed = 1) {
  size_t iphl = v6 ? 40 : 20, tcphl = 32;  // with a 12-byte timestamp option block
  Bytes p(iphl + tcphl + payload);
  if (v6) {
    p[0] = 0x60;
    p[4] = uint8_t((tcphl + payload) >> 8);
    p[5] = uint8_t(tcphl + payload);
    p[6] = 6;
    p[7] = 64;
    inet_pton(AF_INET6, "fd00::1", &p[8]);
    inet_pton(AF_INET6, "fd00::2", &p[24]);
  } else {
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[4] = 0x12;
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    inet_pton(AF_INET, "10.0.0.1", &p[12]);
    inet_pton(AF_INET, "10.0.0.2", &p[16]);
    uint16_t c = uint16_t(~checksumFold(checksumAdd(p.data(), 20, 0)));
    p[10] = uint8_t(c >> 8);
    p[11] = uint8_t(c);
  }
  uint8_t* t = p.data() + iphl;
  t[0] = 0x1f, t[1] = 0x90, t[2] = 0xc3, t[3] = 0x50;
  t[4] = uint8_t(seq >> 24), t[5] = uint8_t(seq >> 16), t[6] = uint8_t(seq >> 8), t[7] = uint8_t(seq);
  t[8] = 0, t[9] = 0, t[10] = 0x10, t[11] = 0;  // ack
  t[12] = uint8_t((tcphl / 4) << 4);
  t[13] = flags;
  t[14] = 0x01, t[15] = 0xf5;  // window
  t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10;  // NOP NOP TS
  for (size_t i = 0; i < payload; i++) t[tcphl + i] = uint8_t(seed + i * 13 + seq);
  uint64_t sum = v6 ? checksumAdd(p.data() + 8, 32, 0) : checksumAdd(p.data() + 12, 8, 0);
  sum += 6 + tcphl + payload;
  uint16_t c = uint16_t(~checksumFold(checksumAdd(t, tcphl + payload, sum)));
  t[16] = uint8_t(c >> 8);
  t[17] = uint8_t(c);
  return p;
}

bool checksumsValid(const Bytes& p) {
  bool v6 = (p[0] >> 4) == 6;
  size_t iphl = v6 ? 40 : 20;
  if (!v6 && checksumFold(checksumAdd(p.data(), 20, 0)) != 0xffff) return false;
  uint64_t sum = v6 ? checksumAdd(p.data() + 8, 32, 0) : checksumAdd(p.data() + 12, 8, 0);
  sum += 6 + p.size() - iphl;
  return checksumFold(checksumAdd(p.data() + iphl, p.size() - iphl, sum)) == 0xffff;
}

struct Out {
  std::vector<Bytes> bufs;
  static uint8_t* at(void* ctx, size_t i) { return static_cast<Out*>(ctx)->bufs[i].data(); }
};

// What the kernel hands us on read: the super-packet with a partial checksum.
Bytes superFrom(const std::vector<Bytes>& segs, VirtioNetHdr& h) {
  Bytes buf(10 + 65535);
  Coalescer c(buf.data(), buf.size());
  for (auto& s : segs) EXPECT_TRUE(c.add(s.data(), s.size()));
  size_t len;
  uint8_t* p = c.finish(&len);
  memcpy(&h, p, 10);
  return Bytes(p + 10, p + len);
}

// The sum against RFC 1071's definition, word by word in network order: every length and
// start alignment up to a few words, a long run of 0xff (carries on every word) and a full
// super-packet of random bytes.
TEST(Offload, ChecksumMatchesTheWordByWordSum) {
  auto reference = [](const uint8_t* p, size_t n) {
    uint64_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1) s += uint32_t(p[n - 1]) << 8;
    return checksumFold(s);
  };
  std::mt19937 rng(7);
  Bytes random(65536 + 8), ones(4096, 0xff);
  for (uint8_t& c : random) c = uint8_t(rng());
  for (size_t off = 0; off < 8; ++off)
    for (size_t n = 0; n <= 80; ++n) {
      ASSERT_EQ(checksumFold(checksumAdd(random.data() + off, n, 0)), reference(random.data() + off, n))
          << "offset " << off << ", length " << n;
      ASSERT_EQ(checksumFold(checksumAdd(ones.data() + off, n, 0x1fffe)), checksumFold(reference(ones.data() + off, n) + 0x1fffeull))
          << "offset " << off << ", length " << n;
    }
  // The copy that sums as it goes: the same sum, the same bytes, at every start and length
  // around the wide runs' edges.
  Bytes copy(random.size());
  for (size_t off = 0; off < 4; ++off)
    for (size_t n : {0, 1, 31, 127, 128, 129, 160, 191, 1368, 1423, 4095}) {
      std::fill(copy.begin(), copy.end(), 0);
      ASSERT_EQ(checksumFold(copyAndChecksum(copy.data() + 3, random.data() + off, n)),
                reference(random.data() + off, n)) << "offset " << off << ", length " << n;
      ASSERT_TRUE(std::equal(copy.begin() + 3, copy.begin() + 3 + long(n), random.begin() + long(off)));
      ASSERT_EQ(copy[3 + n], 0) << "nothing written past the copy";
    }
  for (size_t n : {size_t(1423), size_t(4095), size_t(65536)}) {
    EXPECT_EQ(checksumFold(checksumAdd(random.data() + 1, n, 0)), reference(random.data() + 1, n)) << n;
    EXPECT_EQ(checksumFold(checksumAdd(ones.data(), std::min<size_t>(n, ones.size()), 0)),
              reference(ones.data(), std::min<size_t>(n, ones.size()))) << n;
  }
}

TEST(Offload, SegmentThenCoalesceRoundTrips) {
  for (bool v6 : {false, true}) {
    for (size_t total : {1u, 1000u, 1400u, 1401u, 20000u, 63000u}) {
      const size_t mss = 1400;
      std::vector<Bytes> segs;
      for (size_t off = 0; off < total; off += mss) {
        size_t n = std::min(mss, total - off);
        uint8_t flags = uint8_t(off + n == total ? 0x18 : 0x10);  // PSH on the last
        segs.push_back(tcpPacket(v6, 1000 + uint32_t(off), n, flags));
        if (!v6) {  // consecutive IP IDs, as the kernel would send them
          Bytes& s = segs.back();
          s[5] = uint8_t(0x00 + segs.size() - 1);
          s[10] = s[11] = 0;
          uint16_t c = uint16_t(~checksumFold(checksumAdd(s.data(), 20, 0)));
          s[10] = uint8_t(c >> 8), s[11] = uint8_t(c);
        }
      }
      VirtioNetHdr h;
      Bytes super = superFrom(segs, h);
      if (segs.size() == 1) {
        EXPECT_EQ(h.gsoType, kGsoNone);
        EXPECT_EQ(super, segs[0]);
        continue;
      }
      EXPECT_EQ(h.gsoType, v6 ? kGsoTcpV6 : kGsoTcpV4);
      EXPECT_EQ(h.gsoSize, mss);
      // The kernel would finish the checksum; do that, then cut it again in two calls.
      Bytes full = super;
      ASSERT_TRUE(completeChecksum(full.data(), full.size(), h.csumStart, h.csumOffset));
      EXPECT_TRUE(checksumsValid(full));
      Out out;
      out.bufs.assign(64, Bytes(2000));
      std::vector<size_t> sizes(64);
      size_t n = 0, made = 0;
      int first = segment(super.data(), super.size(), h, 0, 3, Out::at, &out, 2000, sizes.data(), &n);
      ASSERT_EQ(first, int(std::min<size_t>(3, segs.size())));
      for (size_t i = 0; i < size_t(first); i++) {
        Bytes got(out.bufs[i].begin(), out.bufs[i].begin() + long(sizes[i]));
        EXPECT_TRUE(checksumsValid(got)) << i;
        EXPECT_EQ(got, segs[i]) << "v6=" << v6 << " total=" << total << " seg " << i;
      }
      made = size_t(first);
      int rest = segment(super.data(), super.size(), h, made, 64, Out::at, &out, 2000, sizes.data(), &n);
      ASSERT_EQ(made + size_t(rest), segs.size());
      for (size_t i = 0; i < size_t(rest); i++) {
        Bytes got(out.bufs[i].begin(), out.bufs[i].begin() + long(sizes[i]));
        EXPECT_TRUE(checksumsValid(got));
        EXPECT_EQ(got, segs[made + i]) << "v6=" << v6 << " total=" << total << " seg " << made + i;
      }
    }
  }
}

// Joining in place hands the kernel, piece by piece, the same bytes the copying coalescer
// builds, and leaves every joined packet's payload where it was.
TEST(Offload, JoinerGivesTheCoalescersPacket) {
  for (bool v6 : {false, true}) {
    for (size_t count : {1u, 2u, 40u, 70u}) {
      std::vector<Bytes> room;  // each packet behind 10 bytes of head-room
      for (size_t i = 0; i < count; i++) {
        Bytes p = tcpPacket(v6, 5000 + uint32_t(i * 1300), i + 1 == count ? 700 : 1300,
                            uint8_t(i + 1 == count ? 0x18 : 0x10));
        Bytes r(10, 0xaa);
        r.insert(r.end(), p.begin(), p.end());
        room.push_back(r);
      }
      Bytes buf(10 + 65535);
      Coalescer co(buf.data(), buf.size());
      Joiner j;
      std::vector<Bytes> want, got;
      auto flush = [&] {
        size_t len;
        uint8_t* p = co.finish(&len);
        want.emplace_back(p, p + len);
        Piece pieces[kMaxJoined];
        size_t k = j.finish(pieces);
        Bytes joined;
        for (size_t i = 0; i < k; i++) joined.insert(joined.end(), pieces[i].data, pieces[i].data + pieces[i].len);
        got.push_back(joined);
      };
      for (Bytes& r : room) {
        size_t len = r.size() - 10;
        bool c = co.add(r.data() + 10, len);
        ASSERT_EQ(j.add(r.data() + 10, len), c);
        if (c) continue;
        flush();
        ASSERT_TRUE(co.add(r.data() + 10, len));
        ASSERT_TRUE(j.add(r.data() + 10, len));
      }
      flush();
      EXPECT_EQ(got, want) << "v6=" << v6 << " count=" << count;
      EXPECT_EQ(want.size(), (count + kMaxJoined - 1) / kMaxJoined);
    }
  }
}

TEST(Offload, CoalescerKeepsFlowsAndStateChangesApart) {
  Bytes buf(10 + 65535);
  struct Case {
    const char* what;
    Bytes second;
    bool joins;
  } cases[] = {
      {"next in sequence", tcpPacket(false, 1100, 100), true},
      {"gap in sequence", tcpPacket(false, 1200, 100), false},
      {"longer than the first", tcpPacket(false, 1100, 200), false},
      {"FIN", tcpPacket(false, 1100, 100, 0x11), false},
      {"other family", tcpPacket(true, 1100, 100), false},
      {"no payload", tcpPacket(false, 1100, 0), false},
  };
  for (auto& c : cases) {
    Coalescer co(buf.data(), buf.size());
    Bytes first = tcpPacket(false, 1000, 100);
    ASSERT_TRUE(co.add(first.data(), first.size()));
    EXPECT_EQ(co.add(c.second.data(), c.second.size()), c.joins) << c.what;
    // The joiner that leaves packets where they are takes the same decisions.
    Bytes room(10);
    room.insert(room.end(), first.begin(), first.end());
    Joiner j;
    ASSERT_TRUE(j.add(room.data() + 10, first.size()));
    EXPECT_EQ(j.add(c.second.data(), c.second.size()), c.joins) << c.what;
  }
  Coalescer co(buf.data(), buf.size());
  Bytes syn = tcpPacket(false, 1, 0, 0x02);
  EXPECT_FALSE(co.add(syn.data(), syn.size()));
  Bytes udp = tcpPacket(false, 1, 10);
  udp[9] = 17;
  EXPECT_FALSE(co.add(udp.data(), udp.size()));
}

TEST(Offload, MalformedSuperPacketsAreRefused) {
  Bytes p = tcpPacket(false, 1, 3000);
  VirtioNetHdr h{kNeedsCsum, kGsoTcpV4, 52, 1400, 20, 16};
  Out out;
  out.bufs.assign(8, Bytes(2000));
  size_t sizes[8], n;
  EXPECT_EQ(segment(p.data(), p.size(), h, 0, 8, Out::at, &out, 2000, sizes, &n), 3);
  VirtioNetHdr zero = h;
  zero.gsoSize = 0;
  EXPECT_EQ(segment(p.data(), p.size(), zero, 0, 8, Out::at, &out, 2000, sizes, &n), -1);
  VirtioNetHdr wrongFamily = h;
  wrongFamily.gsoType = kGsoTcpV6;
  EXPECT_EQ(segment(p.data(), p.size(), wrongFamily, 0, 8, Out::at, &out, 2000, sizes, &n), -1);
  EXPECT_EQ(segment(p.data(), 30, h, 0, 8, Out::at, &out, 2000, sizes, &n), -1);
  EXPECT_EQ(segment(p.data(), p.size(), h, 0, 8, Out::at, &out, 100, sizes, &n), -1);  // no room
}

}  // namespace
}  // namespace tavrin::offload
