/*
 * Checks the allowed-IPs table, which maps address prefixes to owners, against a plain list model
 * that is simple enough to be right by inspection. The tests apply the same inserts and removals
 * to both, then compare lookups, the prefixes listed for an owner and, in the last two tests, the
 * node count. That count is held against a table filled only with what the model still has, so
 * leftovers of removed entries show up. The random tests use fixed seeds, so a failing operation
 * number can be reproduced.
 */
#include "wg/allowed_ips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "support.h"

namespace tavrin::wg {
namespace {

using testing::prefix;

struct Owner {
  int id;
};

// The obvious model: scan every entry, keep the longest match, last insert wins a tie.
struct NaiveTable {
  // Kept in insertion order with at most one entry per prefix; the owners are only pointed to and
  // must outlive the model.
  std::vector<std::pair<Prefix, Owner*>> entries;
  // Erasing an equal prefix first turns a second insert into a take-over. Nothing is masked here,
  // so callers pass masked prefixes, or two spellings of one prefix could count as two entries.
  void insert(const Prefix& p, Owner* o) {
    std::erase_if(entries, [&](auto& e) { return e.first == p; });
    entries.emplace_back(p, o);
  }
  void removeOwner(Owner* o) {
    std::erase_if(entries, [&](auto& e) { return e.second == o; });
  }
  Owner* lookup(uint8_t family, const uint8_t* a) const {
    Owner* best = nullptr;
    // Starts below zero so that a matching /0 still beats having no match.
    int bestBits = -1;
    for (auto& [p, o] : entries) {
      // The address length stands for the family: an IPv4 /0 must not catch an IPv6 address.
      if (p.addr().size() != (family == 4 ? 4u : 16u)) continue;
      bool match = true;
      // Bits count from the top of each byte: bit 10 is mask 0x20 in byte 1. A /0 runs no step and
      // so matches the whole family.
      for (int i = 0; i < p.bits() && match; i++)
        match = ((a[i / 8] ^ p.addr().bytes()[i / 8]) & (0x80 >> (i % 8))) == 0;
      // Two matching entries of equal length would be the same prefix, and insert keeps just one,
      // so the strict comparison has no tie to settle.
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
  // By now c holds both the /8 and the /32, so removing it leaves only a's /0 to cover 10.1.2.3.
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
      // About one step in twenty removes an owner. It skips the lookups below, so its effect is
      // seen by those after the next insert.
      if (rng() % 20 == 0) {
        t.removeOwner(o);
        naive.removeOwner(o);
        continue;
      }
      uint8_t addr[16];
      randomAddr(addr);
      // The + 1 lets full-length prefixes, /32 or /128, come up as well as /0.
      Prefix p = Prefix(IP::fromBytes(addr, family == 4 ? 4 : 16), int(rng() % (maxBits + 1))).masked();
      t.insert(p, o);
      naive.insert(p, o);
      for (int q = 0; q < 20; q++) {
        uint8_t a[16];
        randomAddr(a);
        ASSERT_EQ(t.lookup(family, a), naive.lookup(family, a)) << "op " << op;
      }
    }
    // Only the sizes are compared here; contents and order are left to the later tests.
    for (auto& o : owners) {
      size_t n = 0;
      for (auto& e : naive.entries) n += e.second == &o;
      EXPECT_EQ(t.prefixesOf(&o).size(), n);
    }
  }
}

// An empty list gives an empty string, which is how the cases below write an owner without
// prefixes.
std::string joined(const std::vector<Prefix>& ps) {
  std::string s;
  for (const Prefix& p : ps) s += (s.empty() ? "" : " ") + p.str();
  return s;
}

// Each owner's list follows insertion, take-over and removal, and removal leaves exactly the
// nodes that a table built afresh from what remains has: no emptied branch stays behind.
TEST(AllowedIps, OwnersListsFollowTakeOverAndRemoval) {
  struct Step {
    char op;  // 'i': insert the prefix for the owner; 'r': remove the owner
    int owner;
    const char* prefix;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* want[2];  // the lists of owners 0 and 1
  } cases[] = {
      {"take-over", {{'i', 0, "10.0.0.0/8"}, {'i', 0, "10.1.0.0/16"}, {'i', 1, "10.0.0.0/8"}},
       {"10.1.0.0/16", "10.0.0.0/8"}},
      {"removal after take-over keeps the old owner's other prefixes",
       {{'i', 0, "10.0.0.0/8"}, {'i', 0, "10.1.0.0/16"}, {'i', 1, "10.1.0.0/16"}, {'r', 1, ""}},
       {"10.0.0.0/8", ""}},
      {"taken back", {{'i', 0, "fd00::/8"}, {'i', 1, "fd00::/8"}, {'i', 0, "fd00::/8"}}, {"fd00::/8", ""}},
      {"deep branch under a kept prefix",
       {{'i', 0, "0.0.0.0/0"}, {'i', 1, "10.1.2.3/32"}, {'i', 1, "fd00::1/128"}, {'r', 1, ""}},
       {"0.0.0.0/0", ""}},
      {"both families, in address order",
       {{'i', 0, "fd00::1/128"}, {'i', 0, "::/0"}, {'i', 0, "10.0.0.1/32"}, {'i', 0, "10.0.0.0/8"},
        {'i', 1, "192.168.0.0/16"}},
       {"10.0.0.0/8 10.0.0.1/32 ::/0 fd00::1/128", "192.168.0.0/16"}},
      {"bits past the length do not count",
       {{'i', 0, "10.1.2.3/8"}, {'i', 1, "10.9.9.9/8"}, {'i', 0, "fd00::1/16"}}, {"fd00::/16", "10.0.0.0/8"}},
      {"the same prefix twice is one entry", {{'i', 0, "10.0.0.0/8"}, {'i', 0, "10.0.0.0/8"}}, {"10.0.0.0/8", ""}},
      {"removing an owner without prefixes", {{'i', 0, "10.0.0.0/8"}, {'r', 1, ""}}, {"10.0.0.0/8", ""}},
      {"everything removed", {{'i', 0, "10.0.0.0/8"}, {'i', 1, "10.2.0.0/16"}, {'r', 0, ""}, {'r', 1, ""}},
       {"", ""}},
  };
  for (const Case& c : cases) {
    AllowedIps<Owner> t;
    NaiveTable naive;
    Owner owners[2] = {{0}, {1}};
    for (const Step& s : c.steps) {
      if (s.op == 'i') {
        t.insert(prefix(s.prefix), &owners[s.owner]);
        naive.insert(prefix(s.prefix).masked(), &owners[s.owner]);
      } else {
        t.removeOwner(&owners[s.owner]);
        naive.removeOwner(&owners[s.owner]);
      }
    }
    for (int o = 0; o < 2; o++) EXPECT_EQ(joined(t.prefixesOf(&owners[o])), c.want[o]) << c.name << ", owner " << o;
    // Filled in the model's order, which can differ from the order the tested table saw, so the
    // node count must depend on the remaining prefixes alone.
    AllowedIps<Owner> fresh;
    for (auto& [p, o] : naive.entries) fresh.insert(p, o);
    EXPECT_EQ(t.nodeCount(), fresh.nodeCount()) << c.name;
    for (const char* a : {"10.1.2.3", "10.9.0.1", "fd00::1", "192.168.1.1"}) {
      Prefix p = prefix(a);
      EXPECT_EQ(t.lookup(p.addr().is4() ? 4 : 6, p.addr().bytes()), naive.lookup(p.addr().is4() ? 4 : 6, p.addr().bytes()))
          << c.name << ", " << a;
    }
  }
}

// The same over random changes in both families: every owner's list is the model's, in
// address order, and the nodes are those of a table built afresh.
TEST(AllowedIps, OwnersListsAndNodesMatchAFreshTable) {
  std::mt19937 rng(7);
  Owner owners[6] = {{0}, {1}, {2}, {3}, {4}, {5}};
  AllowedIps<Owner> t;
  NaiveTable naive;
  // A failed ASSERT returns from this lambda only; the loop that calls it carries on.
  auto check = [&](int op) {
    for (auto& o : owners) {
      std::vector<Prefix> want;
      for (auto& e : naive.entries)
        if (e.second == &o) want.push_back(e.first);
      std::sort(want.begin(), want.end(), [](const Prefix& a, const Prefix& b) {
        if (a.addr().size() != b.addr().size()) return a.addr().size() < b.addr().size();
        int c = memcmp(a.addr().bytes(), b.addr().bytes(), a.addr().size());
        return c != 0 ? c < 0 : a.bits() < b.bits();
      });
      ASSERT_EQ(joined(t.prefixesOf(&o)), joined(want)) << "op " << op << ", owner " << o.id;
    }
    AllowedIps<Owner> fresh;
    for (auto& [p, o] : naive.entries) fresh.insert(p, o);
    ASSERT_EQ(t.nodeCount(), fresh.nodeCount()) << "op " << op;
  };
  for (int op = 0; op < 1500; op++) {
    Owner* o = &owners[rng() % 6];
    if (rng() % 12 == 0) {
      t.removeOwner(o);
      naive.removeOwner(o);
    } else {
      bool v4 = rng() % 2;
      uint8_t addr[16];
      for (auto& b : addr) b = uint8_t(rng());
      addr[0] = uint8_t(rng() % 3);  // overlapping prefixes
      // Left unmasked on purpose, so random host bits reach the table while the model gets the
      // masked form.
      Prefix p = Prefix(IP::fromBytes(addr, v4 ? 4 : 16), int(rng() % ((v4 ? 32 : 128) + 1)));
      t.insert(p, o);
      naive.insert(p.masked(), o);
    }
    if (op % 50 == 0) check(op);
  }
  // The last check in the loop is at 1450; this one covers the changes after it.
  check(1500);
  // With no entry left in either family, the count must come down to zero, not to a few empty
  // nodes.
  for (auto& o : owners) t.removeOwner(&o);
  EXPECT_EQ(t.nodeCount(), 0u);
}

}  // namespace
}  // namespace tavrin::wg
