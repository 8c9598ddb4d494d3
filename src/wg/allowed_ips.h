#pragma once
// Cryptokey routing: a longest-prefix-match table from IP prefixes to their owner (a peer),
// one binary trie per address family.
#include <cstdint>
#include <memory>
#include <vector>

#include "net/addr.h"

namespace tavrin::wg {

template <class T>
class AllowedIps {
 public:
  // Adds the prefix, taking it over from any other owner.
  void insert(const Prefix& p, T* owner) {
    std::unique_ptr<Node>& root = p.addr().is4() ? v4_ : v6_;
    if (!root) root = std::make_unique<Node>();
    Node* n = root.get();
    for (unsigned i = 0; i < unsigned(p.bits()); i++) {
      auto& child = n->child[bit(p.addr().bytes(), i)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
    n->owner = owner;
  }

  void removeOwner(const T* owner) {
    prune(v4_, owner);
    prune(v6_, owner);
  }

  // family 4 reads 4 bytes of addr, family 6 reads 16.
  T* lookup(uint8_t family, const uint8_t* addr) const {
    const Node* n = (family == 4 ? v4_ : v6_).get();
    unsigned max = family == 4 ? 32 : 128;
    T* best = nullptr;
    for (unsigned i = 0; n; i++) {
      if (n->owner) best = n->owner;
      if (i == max) break;
      n = n->child[bit(addr, i)].get();
    }
    return best;
  }

  std::vector<Prefix> prefixesOf(const T* owner) const {
    std::vector<Prefix> out;
    uint8_t addr[16] = {};
    collect(v4_.get(), owner, addr, 4, 0, out);
    collect(v6_.get(), owner, addr, 16, 0, out);
    return out;
  }

 private:
  struct Node {
    std::unique_ptr<Node> child[2];
    T* owner = nullptr;
  };

  static unsigned bit(const uint8_t* addr, unsigned i) { return (addr[i / 8] >> (7 - i % 8)) & 1; }

  // Clears the owner's entries and drops branches left empty. Returns whether n is empty.
  static bool prune(std::unique_ptr<Node>& n, const T* owner) {
    if (!n) return true;
    if (n->owner == owner) n->owner = nullptr;
    bool e0 = prune(n->child[0], owner), e1 = prune(n->child[1], owner);
    if (e0 && e1 && !n->owner) {
      n.reset();
      return true;
    }
    return false;
  }

  // addr holds the path's bits so far (and zeros past them); size is 4 or 16.
  static void collect(const Node* n, const T* owner, uint8_t addr[16], size_t size, unsigned depth,
                      std::vector<Prefix>& out) {
    if (!n) return;
    if (n->owner == owner) out.emplace_back(IP::fromBytes(addr, size), int(depth));
    for (unsigned b = 0; b < 2; b++) {
      if (!n->child[b]) continue;
      if (b) addr[depth / 8] |= uint8_t(0x80u >> (depth % 8));
      collect(n->child[b].get(), owner, addr, size, depth + 1, out);
      if (b) addr[depth / 8] &= uint8_t(~(0x80u >> (depth % 8)));
    }
  }

  std::unique_ptr<Node> v4_, v6_;
};

}  // namespace tavrin::wg
