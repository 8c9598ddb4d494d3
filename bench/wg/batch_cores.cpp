// Seals and opens batches of full-size packets through two protocol cores in one process, with
// the cipher work on the calling thread alone and shared with a helper, each in a child pinned
// to one core or to two. Shows what a direction gains from a spare core, and what sharing
// costs where there is none. Ratios against the one-core, no-helper baseline come last.
//   batch_cores [seconds per run, default 1]
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "util/crypto.h"
#include "wg/batch_workers.h"
#include "wg/core.h"
#include "wg/uapi.h"

using namespace tavrin;
using namespace tavrin::wg;
using Steady = std::chrono::steady_clock;

namespace {

constexpr size_t kBatch = 64;      // about what one TUN read of a bulk TCP stream brings
constexpr size_t kPayload = 1380;  // a full packet inside a 1420-byte tunnel

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "batch_cores: %s\n", what);
  std::exit(1);
}

Key newKey() {
  Key k;
  if (generatePrivateKey(k.data())) die("no random source");
  return k;
}

// Datagrams the cores make on their own (the handshake), handed straight to the other core.
struct Wire final : public Outbox {
  std::vector<std::vector<uint8_t>> out;
  void send(const IPPort&, std::span<const uint8_t> d) override { out.emplace_back(d.begin(), d.end()); }
};

void configure(Core& core, const Key& priv, const Key& peerPub, const char* endpoint, const char* allowed) {
  ConfigChange c;
  UapiError err;
  std::string text = "private_key=" + keyToHex(priv) + "\npublic_key=" + keyToHex(peerPub) +
                     "\nendpoint=" + endpoint + "\nallowed_ip=" + allowed + "\n";
  if (!parseSet(text, c, err)) die("bad configuration");
  Wire w;
  core.apply(c, w);
  core.setUp(true, w);
}

std::vector<uint8_t> packet(uint8_t fill) {
  std::vector<uint8_t> p(20 + kPayload, fill);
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

struct Rates {
  double sealPerSec = 0, openPerSec = 0;
};

// One run in this process: packets per second sealed, then opened, over `seconds` each.
Rates measure(size_t helpers, double seconds) {
  BatchWorkers workersA(helpers), workersB(helpers);
  CoreOptions oa, ob;
  oa.workers = &workersA;
  ob.workers = &workersB;
  wg::Clock& protocolClock = systemClock();
  Core a(protocolClock, oa), b(protocolClock, ob);
  Key pa = newKey(), pb = newKey();
  configure(a, pa, *x25519Public(pb), "192.0.2.2:51820", "10.0.0.2/32");
  configure(b, pb, *x25519Public(pa), "192.0.2.1:51820", "10.0.0.1/32");

  const std::vector<uint8_t> plain = packet(0x5a);
  std::vector<std::vector<uint8_t>> bufs(kBatch, std::vector<uint8_t>(plain.size() + kDataOverhead + 16));
  std::vector<TxPacket> tx(kBatch);
  auto fill = [&] {
    for (size_t i = 0; i < kBatch; i++) {
      std::memcpy(bufs[i].data() + kDataHeaderLen, plain.data(), plain.size());
      tx[i] = {bufs[i].data(), plain.size(), bufs[i].size(), {}, false};
    }
  };
  const IPPort addrA = *parseIPPort("192.0.2.1:51820"), addrB = *parseIPPort("192.0.2.2:51820");
  // The first seal starts the handshake; run it to the end.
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

  Rates r;
  size_t sealed = 0;
  auto start = Steady::now();
  std::chrono::duration<double> span(seconds);
  while (Steady::now() - start < span) {
    fill();
    a.seal(tx, wa);
    wa.out.clear();
    for (const TxPacket& t : tx)
      if (!t.send) die("a packet was not sealed: the handshake did not finish");
    sealed += kBatch;
  }
  r.sealPerSec = double(sealed) / std::chrono::duration<double>(Steady::now() - start).count();

  // One sealed batch, opened again and again from a fresh copy (the replay window drops the
  // repeats only after the cipher work, which is what is measured).
  fill();
  a.seal(tx, wa);
  std::vector<std::vector<uint8_t>> sealedCopy(kBatch);
  std::vector<size_t> lens(kBatch);
  for (size_t i = 0; i < kBatch; i++) {
    sealedCopy[i].assign(tx[i].buf, tx[i].buf + tx[i].len);
    lens[i] = tx[i].len;
  }
  std::vector<RxPacket> rx(kBatch);
  size_t opened = 0;
  start = Steady::now();
  while (Steady::now() - start < span) {
    for (size_t i = 0; i < kBatch; i++) {
      std::memcpy(bufs[i].data(), sealedCopy[i].data(), lens[i]);
      rx[i] = {bufs[i].data(), lens[i], addrA, false};
    }
    b.open(rx, wb);
    wb.out.clear();
    opened += kBatch;
  }
  r.openPerSec = double(opened) / std::chrono::duration<double>(Steady::now() - start).count();
  return r;
}

// Runs measure() in a child pinned to the first `cores` cores; its figures come back by pipe.
Rates pinnedRun(int cores, size_t helpers, double seconds) {
  int p[2];
  if (::pipe(p) != 0) die("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    ::close(p[0]);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0; c < cores; c++) CPU_SET(c, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(2);
    Rates r = measure(helpers, seconds);
    if (::write(p[1], &r, sizeof r) != ssize_t(sizeof r)) _exit(3);
    _exit(0);
  }
  ::close(p[1]);
  Rates r;
  ssize_t got = ::read(p[0], &r, sizeof r);
  ::close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != ssize_t(sizeof r) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a measuring child failed");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (seconds <= 0 || seconds > 60) die("seconds per run: more than 0, at most 60");
  if (std::thread::hardware_concurrency() < 2) die("needs at least two cores");
  struct Setup {
    const char* name;
    int cores;
    size_t helpers;
  };
  const Setup setups[] = {
      {"one core, no helper (baseline)", 1, 0},
      {"one core, one helper", 1, 1},
      {"two cores, one helper", 2, 1},
  };
  // Rounds of the three in turn, so that whatever else loads the machine falls on all alike;
  // the median of each.
  constexpr int kRounds = 5;
  std::vector<double> seal[3], open[3];
  for (int round = 0; round < kRounds; round++) {
    for (int i = 0; i < 3; i++) {
      Rates r = pinnedRun(setups[i].cores, setups[i].helpers, seconds);
      seal[i].push_back(r.sealPerSec);
      open[i].push_back(r.openPerSec);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  Rates rates[3];
  for (int i = 0; i < 3; i++) rates[i] = {median(seal[i]), median(open[i])};
  std::printf("batches of %zu packets of %zu bytes, median of %d runs of %.1f s\n", kBatch, kPayload + 20, kRounds,
              seconds);
  std::printf("                                    sealed/s      opened/s\n");
  for (int i = 0; i < 3; i++)
    std::printf("  %-32s %9.0f     %9.0f\n", setups[i].name, rates[i].sealPerSec, rates[i].openPerSec);
  std::printf("ratio one core with a helper/baseline: seal %.2f, open %.2f\n",
              rates[1].sealPerSec / rates[0].sealPerSec, rates[1].openPerSec / rates[0].openPerSec);
  std::printf("ratio two cores/baseline: seal %.2f, open %.2f\n", rates[2].sealPerSec / rates[0].sealPerSec,
              rates[2].openPerSec / rates[0].openPerSec);
  return 0;
}
