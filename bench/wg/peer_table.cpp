// The routing table and the protocol core with many peers, for bench/wg/peer_table.sh.
//
// Each peer owns one IPv4 /32 and one IPv6 /128, as in a dual-stack mesh. For 100, 1,000 and
// 10,000 peers it measures, in CPU time of the calling thread:
//   - the table: listing every owner's prefixes (what a status does) and a full update
//     (every owner's prefixes removed and put back), with the table and, as the baseline,
//     the walk it replaced, kept below: each owner's listing and removal went over the whole
//     trie. The baseline's cost at the larger sizes is timed over a sample of owners and
//     scaled to all of them;
//   - the core: one status, and a full peer update as the daemon sends it (one set per peer,
//     its allowed IPs replaced), with the growth factor from one size to the next;
//   - packets sealed per second, and the longest batch, while the core holds 10,000 peers and
//     another thread updates all of them and takes statuses, against the same without that;
//   - the anonymous memory with 10,000 peers and after they are removed.
//
//   peer_table [seconds for each throughput run, default 1]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/crypto.h"
#include "wg/allowed_ips.h"
#include "wg/core.h"

using namespace tavrin;
using namespace tavrin::wg;
using Steady = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "peer_table: %s\n", what);
  std::exit(1);
}

double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The table as it was: each owner's listing and removal walked the whole trie.
template <class T>
class WholeTrieWalk {
 public:
  ~WholeTrieWalk() {
    prune(v4_, nullptr, true);
    prune(v6_, nullptr, true);
  }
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
    prune(v4_, owner, false);
    prune(v6_, owner, false);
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
  static bool prune(std::unique_ptr<Node>& n, const T* owner, bool all) {
    if (!n) return true;
    if (all || n->owner == owner) n->owner = nullptr;
    bool e0 = prune(n->child[0], owner, all), e1 = prune(n->child[1], owner, all);
    if (e0 && e1 && !n->owner) {
      n.reset();
      return true;
    }
    return false;
  }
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

// Peer i's addresses: 100.64.0.0/10 and fd7a:115c:a1e0::/48, numbered from 1.
Prefix v4Of(size_t i) {
  uint32_t a = (100u << 24 | 64u << 16) + uint32_t(i + 1);
  return Prefix(IP::v4(uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)), 32);
}
Prefix v6Of(size_t i) {
  uint8_t b[16] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
  uint32_t n = uint32_t(i + 1);
  b[12] = uint8_t(n >> 24), b[13] = uint8_t(n >> 16), b[14] = uint8_t(n >> 8), b[15] = uint8_t(n);
  return Prefix(IP::fromBytes(b, 16), 128);
}

struct Owner {
  size_t id;
};

struct TableCost {
  double status = 0, update = 0;  // seconds per full status, per full update
};

// Listing and updating every owner, on `sample` owners and scaled to all of them.
template <class Table>
TableCost tableCost(size_t n, size_t sample) {
  std::vector<Owner> owners(n);
  Table t;
  for (size_t i = 0; i < n; i++) {
    owners[i].id = i;
    t.insert(v4Of(i), &owners[i]);
    t.insert(v6Of(i), &owners[i]);
  }
  sample = std::min(sample, n);
  size_t step = n / sample;
  TableCost c;
  size_t listed = 0;
  double t0 = threadCpuSeconds();
  for (size_t k = 0; k < sample; k++) listed += t.prefixesOf(&owners[k * step]).size();
  c.status = (threadCpuSeconds() - t0) * double(n) / double(sample);
  if (listed != 2 * sample) die("an owner's prefixes went missing");
  t0 = threadCpuSeconds();
  for (size_t k = 0; k < sample; k++) {
    Owner* o = &owners[k * step];
    t.removeOwner(o);
    t.insert(v4Of(o->id), o);
    t.insert(v6Of(o->id), o);
  }
  c.update = (threadCpuSeconds() - t0) * double(n) / double(sample);
  return c;
}

Key randomKey() {
  Key k;
  mustRandomBytes(k.data(), k.size());
  return k;
}

struct Discard final : public Outbox {
  void send(const IPPort&, std::span<const uint8_t>) override {}
};

// Datagrams a core makes itself, kept to hand to the other core.
struct Wire final : public Outbox {
  std::vector<std::vector<uint8_t>> out;
  void send(const IPPort&, std::span<const uint8_t> d) override { out.emplace_back(d.begin(), d.end()); }
};

PeerChange peerChange(const Key& key, size_t i) {
  PeerChange pc;
  pc.publicKey = key;
  pc.replaceAllowedIps = true;
  pc.allowedIps = {v4Of(i), v6Of(i)};
  return pc;
}

// A core with a private key and n peers.
void addPeers(Core& core, const std::vector<Key>& keys) {
  ConfigChange c;
  for (size_t i = 0; i < keys.size(); i++) c.peers.push_back(peerChange(keys[i], i));
  Discard d;
  core.apply(c, d);
}

struct CoreCost {
  double status = 0, update = 0;  // seconds of CPU per status, per full peer update
};

CoreCost coreCost(size_t n) {
  Core core(systemClock());
  std::vector<Key> keys(n);
  for (Key& k : keys) k = randomKey();
  {
    ConfigChange c;
    c.privateKey = randomKey();
    Discard d;
    core.apply(c, d);
  }
  addPeers(core, keys);
  CoreCost c;
  // Rounds up to a count or two seconds of CPU, whichever comes first; the median counts.
  int rounds = n >= 10000 ? 10 : n >= 1000 ? 30 : 100;
  std::vector<double> each;
  for (int r = 0; r < rounds && (r == 0 || each.size() * each.back() < 2.0); r++) {
    double t0 = threadCpuSeconds();
    CoreStatus st = core.status(KeyMaterial::Omit);
    each.push_back(threadCpuSeconds() - t0);
    if (st.peers.size() != n) die("status lost peers");
  }
  std::sort(each.begin(), each.end());
  c.status = each[each.size() / 2];
  // The daemon's update: one set per peer, which replaces its allowed IPs.
  each.clear();
  Discard d;
  for (int r = 0; r < 3 && (r == 0 || each.size() * each.back() < 3.0); r++) {
    double t0 = threadCpuSeconds();
    for (size_t i = 0; i < n; i++) {
      ConfigChange one;
      one.peers.push_back(peerChange(keys[i], i));
      core.apply(one, d);
    }
    each.push_back(threadCpuSeconds() - t0);
  }
  std::sort(each.begin(), each.end());
  c.update = each[each.size() / 2];
  return c;
}

std::vector<uint8_t> packet() {
  std::vector<uint8_t> p(20 + 1380, 0x5a);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  return p;
}

struct Flow {
  double packetsPerSecond = 0;
  double longestBatch = 0;  // seconds
  size_t slowBatches = 0;   // batches that took over a millisecond
  double cpuShare = 0;      // the sealing thread's CPU time over the wall time
  int updates = 0;          // full updates done meanwhile
};

// Seals batches on a core with n other peers for `seconds`; with `churn`, another thread
// meanwhile updates every peer in one set and takes a status, over and over.
Flow flow(size_t n, double seconds, bool churn) {
  Core a(systemClock()), b(systemClock());
  Key pa = randomKey(), pb = randomKey();
  std::vector<Key> keys(n);
  for (Key& k : keys) k = randomKey();
  auto configure = [](Core& core, const Key& priv, const Key& peerPub, const char* endpoint, const char* allowed) {
    ConfigChange c;
    c.privateKey = priv;
    PeerChange& pc = c.peers.emplace_back();
    pc.publicKey = peerPub;
    pc.endpoint = *parseIPPort(endpoint);
    pc.allowedIps = {*parsePrefix(allowed)};
    Wire w;
    core.apply(c, w);
    core.setUp(true, w);
  };
  configure(a, pa, *x25519Public(pb), "192.0.2.2:51820", "10.0.0.2/32");
  configure(b, pb, *x25519Public(pa), "192.0.2.1:51820", "10.0.0.1/32");
  addPeers(a, keys);

  constexpr size_t kBatch = 64;
  const std::vector<uint8_t> plain = packet();
  std::vector<std::vector<uint8_t>> bufs(kBatch, std::vector<uint8_t>(plain.size() + kDataOverhead + 16));
  std::vector<TxPacket> tx(kBatch);
  auto fill = [&] {
    for (size_t i = 0; i < kBatch; i++) {
      std::memcpy(bufs[i].data() + kDataHeaderLen, plain.data(), plain.size());
      tx[i] = {bufs[i].data(), plain.size(), bufs[i].size(), {}, false};
    }
  };
  // The first seal starts the handshake; run it to the end.
  const IPPort addrA = *parseIPPort("192.0.2.1:51820"), addrB = *parseIPPort("192.0.2.2:51820");
  Wire wa, wb;
  fill();
  a.seal(tx, wa);
  for (int round = 0; round < 8 && (!wa.out.empty() || !wb.out.empty()); round++) {
    for (auto* pair : {&wa, &wb}) {
      Core& to = pair == &wa ? b : a;
      Wire& back = pair == &wa ? wb : wa;
      auto msgs = std::move(pair->out);
      pair->out.clear();
      for (auto& m : msgs) {
        RxPacket r{m.data(), m.size(), pair == &wa ? addrA : addrB, false};
        to.open({&r, 1}, back);
      }
    }
  }

  std::atomic<bool> stop{false};
  Flow f;
  std::thread updater;
  if (churn) {
    updater = std::thread([&] {
      ConfigChange all;
      for (size_t i = 0; i < n; i++) all.peers.push_back(peerChange(keys[i], i));
      Discard d;
      auto until = Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds + 5));
      while (!stop.load() && Steady::now() < until) {
        a.apply(all, d);
        CoreStatus st = a.status(KeyMaterial::Omit);
        if (st.peers.size() != n + 1) die("status lost peers under churn");
        f.updates++;
      }
    });
  }
  Discard d;
  size_t sealed = 0;
  double cpu0 = threadCpuSeconds();
  auto start = Steady::now();
  auto end = start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  for (int batches = 0; batches < 10000000; batches++) {
    auto t0 = Steady::now();
    if (t0 >= end) break;
    fill();
    a.seal(tx, d);
    auto t1 = Steady::now();
    double batch = std::chrono::duration<double>(t1 - t0).count();
    f.longestBatch = std::max(f.longestBatch, batch);
    f.slowBatches += batch > 1e-3;
    for (auto& t : tx) sealed += t.send;
  }
  double took = std::chrono::duration<double>(Steady::now() - start).count();
  f.cpuShare = (threadCpuSeconds() - cpu0) / took;
  stop = true;
  if (updater.joinable()) updater.join();
  f.packetsPerSecond = double(sealed) / took;
  return f;
}

// Anonymous resident memory of this process, KiB (0 where /proc does not say).
long anonymousKiB() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Anonymous:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (!(seconds > 0 && seconds <= 60)) die("seconds must be in (0, 60]");
  const size_t sizes[] = {100, 1000, 10000};

  // First, while the heap is fresh.
  long before = anonymousKiB();
  long with = 0, after = 0;
  {
    Core c(systemClock());
    std::vector<Key> keys(10000);
    for (Key& k : keys) k = randomKey();
    addPeers(c, keys);
    with = anonymousKiB();
    ConfigChange none;
    none.replacePeers = true;
    Discard d;
    c.apply(none, d);
    after = anonymousKiB();
  }

  std::printf("\nrouting table, every owner (2 prefixes each), CPU ms\n");
  std::printf("%8s %14s %14s %8s %14s %14s %8s\n", "peers", "list ours", "list baseline", "ratio",
              "update ours", "update base", "ratio");
  TableCost ours[3], base[3];
  for (int s = 0; s < 3; s++) {
    size_t n = sizes[s];
    ours[s] = tableCost<AllowedIps<Owner>>(n, n);
    base[s] = tableCost<WholeTrieWalk<Owner>>(n, std::min<size_t>(n, 200));
    std::printf("%8zu %14.3f %14.3f %8.4f %14.3f %14.3f %8.4f\n", n, ours[s].status * 1e3,
                base[s].status * 1e3, ours[s].status / base[s].status, ours[s].update * 1e3,
                base[s].update * 1e3, ours[s].update / base[s].update);
  }
  std::printf("(the baseline timed over 200 owners at most, scaled to all)\n");

  std::printf("\ncore, CPU ms: one status, one full peer update (a set per peer)\n");
  std::printf("%8s %12s %8s %12s %8s\n", "peers", "status", "growth", "update", "growth");
  CoreCost core[3];
  for (int s = 0; s < 3; s++) {
    core[s] = coreCost(sizes[s]);
    if (s == 0) {
      std::printf("%8zu %12.3f %8s %12.3f %8s\n", sizes[s], core[s].status * 1e3, "", core[s].update * 1e3, "");
    } else {
      std::printf("%8zu %12.3f %8.1f %12.3f %8.1f\n", sizes[s], core[s].status * 1e3,
                  core[s].status / core[s - 1].status, core[s].update * 1e3, core[s].update / core[s - 1].update);
    }
  }
  std::printf("(10x the peers: a growth of 10 is linear)\n");

  std::printf("\nsealing with 10000 peers, %.1f s each\n", seconds);
  Flow quiet = flow(10000, seconds, false);
  Flow churn = flow(10000, seconds, true);
  std::printf("%-34s %12s %12s\n", "", "quiet", "churning");
  std::printf("%-34s %12.0f %12.0f\n", "packets sealed per second", quiet.packetsPerSecond, churn.packetsPerSecond);
  std::printf("%-34s %12.3f %12.3f\n", "longest batch of 64 (ms)", quiet.longestBatch * 1e3, churn.longestBatch * 1e3);
  std::printf("%-34s %12zu %12zu\n", "batches over 1 ms", quiet.slowBatches, churn.slowBatches);
  std::printf("%-34s %12.2f %12.2f\n", "sealing thread's CPU / wall time", quiet.cpuShare, churn.cpuShare);
  std::printf("%-34s %12d %12d\n", "full updates and statuses meanwhile", quiet.updates, churn.updates);

  std::printf("anonymous memory (KiB): %ld before, %ld with 10000 peers, %ld after removing them\n", before, with,
              after);

  std::printf("\nstatus with 10000 peers, CPU ms: ours %.3f, baseline table alone %.3f\n", core[2].status * 1e3,
              base[2].status * 1e3);
  std::printf("full peer update with 10000 peers, CPU ms: ours %.3f, baseline table alone %.3f\n",
              core[2].update * 1e3, base[2].update * 1e3);
  std::printf("throughput while churning / quiet: %.2f\n", churn.packetsPerSecond / quiet.packetsPerSecond);
  std::printf("ratio ours/baseline, status: %.4f, full update: %.4f\n", core[2].status / base[2].status,
              core[2].update / base[2].update);
  return 0;
}
