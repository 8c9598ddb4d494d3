#include "wg/allowed_ips.h"

#include <gtest/gtest.h>

#include <random>

#include "support.h"

namespace tavrin::wg {
namespace {

using testing::prefix;

struct Owner {
  int id;
};

// The obvious model: scan every entry, keep the longest match, last insert wins a tie.
struct NaiveTable {
  std::vector<std::pair<Prefix, Owner*>> entries;
  void insert(const Prefix& p, Owner* o) {
    std::erase_if(entries, [&](auto& e) { return e.first == p; });
    entries.emplace_back(p, o);
  }
  void removeOwner(Owner* o) {
    std::erase_if(entries, [&](auto& e) { return e.second == o; });
  }
  Owner* lookup(uint8_t family, const uint8_t* a) const {
    Owner* best = nullptr;
    int bestBits = -1;
    for (auto& [p, o] : entries) {
      if (p.addr().size() != (family == 4 ? 4u : 16u)) continue;
      bool match = true;
      for (int i = 0; i < p.bits() && match; i++)
        match = ((a[i / 8] ^ p.addr().bytes()[i / 8]) & (0x80 >> (i % 8))) == 0;
      if (match && p.bits() > bestBits) {
        best = o;
        bestBits = p.bits();
      }
    }
    return best;
  }
};

TEST(AllowedIps, LongestPrefixWinsAndRemovalPrunes) {
  AllowedIps<Owner> t;
  Owner a{1}, b{2}, c{3};
  t.insert(prefix("0.0.0.0/0"), &a);
  t.insert(prefix("10.0.0.0/8"), &b);
  t.insert(prefix("10.1.2.3/32"), &c);
  t.insert(prefix("fd00::/8"), &b);
  struct Case {
    const char* addr;
    Owner* want;
  } cases[] = {{"1.2.3.4", &a}, {"10.9.9.9", &b}, {"10.1.2.3", &c}, {"10.1.2.4", &b},
               {"fd12::1", &b}, {"2001:db8::1", nullptr}};
  for (auto& cs : cases) {
    Prefix p = prefix(cs.addr);
    EXPECT_EQ(t.lookup(p.addr().is4() ? 4 : 6, p.addr().bytes()), cs.want) << cs.addr;
  }
  EXPECT_EQ(t.prefixesOf(&b).size(), 2u);
  EXPECT_EQ(t.prefixesOf(&c)[0].str(), "10.1.2.3/32");

  t.insert(prefix("10.0.0.0/8"), &c);  // taken over
  EXPECT_EQ(t.prefixesOf(&b).size(), 1u);
  t.removeOwner(&c);
  Prefix p = prefix("10.1.2.3");
  EXPECT_EQ(t.lookup(4, p.addr().bytes()), &a);
}

TEST(AllowedIps, MatchesNaiveModelOnRandomData) {
  std::mt19937 rng(42);
  Owner owners[8] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}};
  for (uint8_t family : {4, 6}) {
    AllowedIps<Owner> t;
    NaiveTable naive;
    unsigned maxBits = family == 4 ? 32 : 128;
    auto randomAddr = [&](uint8_t* a) {
      // Few distinct high bytes, so prefixes overlap a lot.
      for (int i = 0; i < 16; i++) a[i] = uint8_t(rng());
      a[0] = uint8_t(rng() % 4);
      a[1] = uint8_t(rng() % 4);
    };
    for (int op = 0; op < 3000; op++) {
      Owner* o = &owners[rng() % 8];
      if (rng() % 20 == 0) {
        t.removeOwner(o);
        naive.removeOwner(o);
        continue;
      }
      uint8_t addr[16];
      randomAddr(addr);
      Prefix p = Prefix(IP::fromBytes(addr, family == 4 ? 4 : 16), int(rng() % (maxBits + 1))).masked();
      t.insert(p, o);
      naive.insert(p, o);
      for (int q = 0; q < 20; q++) {
        uint8_t a[16];
        randomAddr(a);
        ASSERT_EQ(t.lookup(family, a), naive.lookup(family, a)) << "op " << op;
      }
    }
    for (auto& o : owners) {
      size_t n = 0;
      for (auto& e : naive.entries) n += e.second == &o;
      EXPECT_EQ(t.prefixesOf(&o).size(), n);
    }
  }
}

}  // namespace
}  // namespace tavrin::wg
