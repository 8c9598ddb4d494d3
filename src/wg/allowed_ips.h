#pragma once
// Cryptokey routing: a longest-prefix-match table from IP prefixes to their owner (a peer),
// one binary trie per address family, and beside it each owner's prefixes, kept in step by
// insertion, take-over and removal. Listing an owner's prefixes costs their number, and
// removing an owner walks only its own paths; nothing here walks the whole table except
// clear(). No recursion: every walk is a loop bounded by the address length.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "net/addr.h"

namespace tavrin::wg {

template <class T>
class AllowedIps {
 public:
  AllowedIps() = default;
  ~AllowedIps() { clear(); }
  AllowedIps(const AllowedIps&) = delete;
  AllowedIps& operator=(const AllowedIps&) = delete;

  // Adds the prefix, taking it over from any other owner. The address's bits past the prefix
  // length do not count; a length outside the family's range is ignored.
  void insert(const Prefix& p, T* owner) {
    if (!owner || !fits(p)) return;
    Prefix q = p.masked();
    std::unique_ptr<Node>& root = rootOf(q);
    if (!root) newNode(root);
    Node* n = root.get();
    for (unsigned i = 0; i < unsigned(q.bits()); i++) {
      auto& child = n->child[bit(q.addr().bytes(), i)];
      if (!child) newNode(child);
      n = child.get();
    }
    if (n->owner == owner) return;
    if (n->owner) forget(n->owner, q);
    owned_[owner].insert(q);
    n->owner = owner;
  }

  // Clears the owner's prefixes and frees the branches they leave empty.
  void removeOwner(const T* owner) {
    auto it = owned_.find(owner);
    if (it == owned_.end()) return;
    for (const Prefix& q : it->second) unlink(q);
    owned_.erase(it);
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

  // The owner's prefixes, masked, IPv4 first, in address order and shorter before longer.
  std::vector<Prefix> prefixesOf(const T* owner) const {
    auto it = owned_.find(owner);
    if (it == owned_.end()) return {};
    return {it->second.begin(), it->second.end()};
  }

  // Empties the table.
  void clear() {
    owned_.clear();
    std::vector<std::unique_ptr<Node>> pending;
    if (v4_) pending.push_back(std::move(v4_));
    if (v6_) pending.push_back(std::move(v6_));
    while (!pending.empty()) {
      std::unique_ptr<Node> n = std::move(pending.back());
      pending.pop_back();
      for (auto& c : n->child)
        if (c) pending.push_back(std::move(c));
    }
    nodes_ = 0;
  }

  // Trie nodes held, for tests and for callers that give memory back after a shrink.
  size_t nodeCount() const { return nodes_; }
  // Owners with at least one prefix.
  size_t ownerCount() const { return owned_.size(); }

 private:
  struct Node {
    std::unique_ptr<Node> child[2];
    T* owner = nullptr;
  };

  // Address order as a depth-first walk of the tries visits the prefixes: family, then the
  // masked address's bytes, then the shorter prefix first.
  struct Order {
    bool operator()(const Prefix& a, const Prefix& b) const {
      if (a.addr().size() != b.addr().size()) return a.addr().size() < b.addr().size();
      int c = memcmp(a.addr().bytes(), b.addr().bytes(), a.addr().size());
      if (c != 0) return c < 0;
      return a.bits() < b.bits();
    }
  };

  static unsigned bit(const uint8_t* addr, unsigned i) { return (addr[i / 8] >> (7 - i % 8)) & 1; }

  static bool fits(const Prefix& p) {
    return p.valid() && (p.addr().is4() || p.addr().is6()) && size_t(p.bits()) <= p.addr().size() * 8;
  }

  std::unique_ptr<Node>& rootOf(const Prefix& q) { return q.addr().is4() ? v4_ : v6_; }

  void newNode(std::unique_ptr<Node>& slot) {
    slot = std::make_unique<Node>();
    nodes_++;
  }

  // Takes q off a previous owner's list, and the owner off the index when that was its last.
  void forget(const T* owner, const Prefix& q) {
    auto it = owned_.find(owner);
    if (it == owned_.end()) return;
    it->second.erase(q);
    if (it->second.empty()) owned_.erase(it);
  }

  // Clears q's node and frees the nodes left with neither an owner nor children, from q's
  // node up towards the root.
  void unlink(const Prefix& q) {
    std::unique_ptr<Node>* path[129];  // the slots holding the root and each node below it
    std::unique_ptr<Node>* slot = &rootOf(q);
    unsigned depth = 0;
    for (;;) {
      if (!*slot) return;
      path[depth] = slot;
      if (depth == unsigned(q.bits())) break;
      slot = &(*slot)->child[bit(q.addr().bytes(), depth)];
      depth++;
    }
    (*path[depth])->owner = nullptr;
    for (unsigned d = depth + 1; d-- > 0;) {
      Node* n = path[d]->get();
      if (n->owner || n->child[0] || n->child[1]) break;
      path[d]->reset();
      nodes_--;
    }
  }

  std::unique_ptr<Node> v4_, v6_;
  std::unordered_map<const T*, std::set<Prefix, Order>> owned_;
  size_t nodes_ = 0;
};

}  // namespace tavrin::wg
