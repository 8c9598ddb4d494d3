// The stack as a whole: the core lock, lwIP's one-time start, its timer thread, and the hooks
// lwIP calls (time, random numbers, initial sequence numbers, routing by source address).

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "netstack/lwip/netstack_hooks.h"
#include "netstack/stack.h"
#include "util/crypto.h"
#include "util/memory.h"
#include "util/thread.h"

namespace tavrin::netstack {
namespace {

using namespace std::chrono_literals;

// The key of the initial sequence number hash, fixed for the life of the process.
uint8_t isnKey[16];

// Where a packet goes whose source address no interface owns: nowhere. Routing by source
// returns it instead of nothing, because lwIP would then fall back to routing by destination.
// It is never up, so it takes no input and routing by destination never picks it.
struct netif nowhere;

err_t nowhereOutput(struct netif*, struct pbuf*, const ip4_addr_t*) { return ERR_RTE; }

err_t nowhereInit(struct netif* n) {
  n->output = nowhereOutput;
  n->name[0] = 'n';
  n->name[1] = 'o';
  return ERR_OK;
}

struct Timers {
  // Serialises retain/release; taken before the core lock, never while holding it (the
  // release joins the timer thread, which takes the core lock).
  Mutex mu TAVRIN_ACQUIRED_BEFORE(coreMutex());
  int users TAVRIN_GUARDED_BY(mu) = 0;
  bool initialised TAVRIN_GUARDED_BY(mu) = false;
  Task thread TAVRIN_GUARDED_BY(mu);
  bool stop TAVRIN_GUARDED_BY(coreMutex()) = false;
  CondVar wake;  // waits on the core lock
};

Timers& timers() {
  static Timers* t = new Timers;  // lives as long as the process; threads may outlast statics
  return *t;
}

// Set by every hold of the core lock but the timers' own.
bool touched TAVRIN_GUARDED_BY(coreMutex()) = false;
// Connections lwIP freed since the allocator last gave memory back.
size_t freedSinceTrim TAVRIN_GUARDED_BY(coreMutex()) = 0;
// Freed connections that make giving memory back worth its cost (up to milliseconds).
constexpr size_t kTrimAfterFreed = 256;
// The timers wait for activity with no deadline: nothing at all is due.
bool timersAsleep TAVRIN_GUARDED_BY(coreMutex()) = false;

// Whether no connection needs a timer pass: every one established (or closed by the peer only)
// with nothing to send, nothing unacknowledged, no delayed acknowledgement or FIN, nothing out
// of order or refused, no zero-window probes and no keepalives. Such connections only wait for
// a packet or a call, either of which marks activity. TIME-WAIT connections need only their
// expiry (expireTimeWait).
bool noTimerWork() TAVRIN_REQUIRES(coreMutex()) {
  constexpr u16_t kPending = TF_ACK_DELAY | TF_ACK_NOW | TF_CLOSEPEND | TF_NAGLEMEMERR;
  for (struct tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) {
    if (p->state != ESTABLISHED && p->state != CLOSE_WAIT) return false;
    if (p->unsent != nullptr || p->unacked != nullptr || p->ooseq != nullptr || p->refused_data != nullptr)
      return false;
    if ((p->flags & kPending) != 0 || p->persist_backoff > 0 || ip_get_option(p, SOF_KEEPALIVE)) return false;
  }
  return true;
}

// What the slow pass does for TIME-WAIT connections, the list of which is short next to the
// established ones: frees those whose 2 MSL have passed, without a reset and without telling
// anyone but the pcb's destroy callbacks.
void expireTimeWait() TAVRIN_REQUIRES(coreMutex()) {
  struct tcp_pcb* p = tcp_tw_pcbs;
  while (p != nullptr) {
    struct tcp_pcb* next = p->next;
    if (u32_t(tcp_ticks - p->tmr) > 2 * TCP_MSL / TCP_SLOW_INTERVAL) {
      tcp_pcb_remove(&tcp_tw_pcbs, p);
      tcp_free(p);
    }
    p = next;
  }
}

// lwIP's TCP timers: the fast pass (delayed acknowledgements, pending FINs, refused data) every
// TCP_FAST_INTERVAL, the slow pass (retransmission, timeouts, TIME-WAIT) every other one. Each
// walks every connection, which at thousands of connections costs milliseconds under the core
// lock; so once a look finds that none needs them, passes stop until the next activity, while
// lwIP's tick count and TIME-WAIT expiry go on. The look is taken only after a tick without
// activity, so a busy stack pays for the passes alone, as before.
void timerLoop() {
  Timers& t = timers();
  UniqueLock lk(coreMutex());  // not a CoreLock: the timers are no activity
  constexpr auto kTick = std::chrono::milliseconds(TCP_FAST_INTERVAL);
  auto next = std::chrono::steady_clock::now() + kTick;
  unsigned tick = 0;
  bool idle = false;
  for (;;) {
    // Until the next tick, or the end.
    while (!t.stop && t.wake.wait_until(lk, next) != std::cv_status::timeout) {
    }
    if (t.stop) break;
    // After a stall (a suspended laptop), one pass and on: no burst of catching up.
    next = std::max(next + kTick, std::chrono::steady_clock::now());
    bool active = std::exchange(touched, false);
    bool slow = ++tick % (TCP_SLOW_INTERVAL / TCP_FAST_INTERVAL) == 0;
    if (active) idle = false;
    if (idle && tcp_tw_pcbs == nullptr && freedSinceTrim >= kTrimAfterFreed) {
      // A wave of connections has ended, the last TIME-WAIT ones included: their memory goes
      // back to the system, outside the lock.
      freedSinceTrim = 0;
      lk.unlock();
      releaseFreeMemory();
      lk.lock();
      continue;
    }
    if (idle && tcp_tw_pcbs == nullptr) {
      // Nothing is due until the next activity, which wakes us: no ticks meanwhile, but lwIP's
      // tick count still moves on by the time slept.
      auto from = std::chrono::steady_clock::now();
      timersAsleep = true;
      while (!t.stop && !touched) t.wake.wait(lk);
      timersAsleep = false;
      auto now = std::chrono::steady_clock::now();
      tcp_ticks += u32_t((now - from) / std::chrono::milliseconds(TCP_SLOW_INTERVAL));
      next = now + kTick;
      continue;
    }
    if (idle) {
      if (slow) {
        ++tcp_ticks;
        expireTimeWait();
      }
      continue;
    }
    tcp_fasttmr();
    if (slow) tcp_slowtmr();
    if (!active) idle = noTimerWork();
  }
}

}  // namespace

void noteConnectionFreed() { freedSinceTrim++; }

Mutex& coreMutex() {
  static Mutex* mu = new Mutex;  // never destroyed: threads may outlast statics
  return *mu;
}

Error retainStack() {
  Timers& t = timers();
  MutexLock lk(t.mu);
  if (t.users > 0) {
    t.users++;
    return {};
  }
  if (!t.initialised) {
    mustRandomBytes(isnKey, sizeof isnKey);
    CoreLock core;
    lwip_init();
    netif_add(&nowhere, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4, nullptr, nowhereInit, ip4_input);
    t.initialised = true;
  }
  {
    CoreLock core;
    t.stop = false;
  }
  // The timers run the stack's TCP machinery, which calls back into connection code.
  if (auto err = t.thread.start(timerLoop, 512 * 1024)) return err.wrap("cannot start the user-space network's timers");
  t.users = 1;
  return {};
}

void releaseStack() {
  Timers& t = timers();
  MutexLock lk(t.mu);
  if (--t.users > 0) return;
  {
    CoreLock core;
    t.stop = true;
    t.wake.notify_all();
  }
  t.thread.join();
}

void noteStackActivity() {
  touched = true;
  // Only the first activity after the timers fell asleep pays for waking them.
  if (timersAsleep) {
    timersAsleep = false;
    timers().wake.notify_one();
  }
}

Error closedNetError() { return Error("network is closed"); }

}  // namespace tavrin::netstack

using tavrin::netstack::isnKey;
using tavrin::netstack::nowhere;

extern "C" {

u32_t sys_now(void) {
  using namespace std::chrono;
  return u32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t tavrin_netstack_random(void) {
  uint32_t r;
  tavrin::mustRandomBytes(&r, sizeof r);
  return r;
}

uint32_t tavrin_netstack_isn(const struct ip4_addr* local_ip, uint16_t local_port,
                             const struct ip4_addr* remote_ip, uint16_t remote_port) {
  uint8_t msg[12];
  std::memcpy(msg, &local_ip->addr, 4);
  std::memcpy(msg + 4, &remote_ip->addr, 4);
  std::memcpy(msg + 8, &local_port, 2);
  std::memcpy(msg + 10, &remote_port, 2);
  uint8_t h[tavrin::kMacLen];
  tavrin::mac(h, isnKey, msg);
  uint32_t f;
  std::memcpy(&f, h, sizeof f);
  using namespace std::chrono;
  auto ticks = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count() / 4;
  return uint32_t(ticks) + f;
}

signed char tavrin_netstack_tcp_in(const struct tcp_pcb* pcb, const struct tcp_hdr* hdr) {
  // Listeners, dials still waiting for their SYN-ACK and TIME-WAIT never trim segments.
  if (pcb->state < SYN_RCVD || pcb->state == TIME_WAIT) return ERR_OK;
  // Resets, and SYNs on an established connection (a challenge ACK), are answered before
  // any trimming: they pass whatever their numbers.
  uint8_t flags = TCPH_FLAGS(hdr);
  if ((flags & TCP_RST) || ((flags & TCP_SYN) && pcb->state != SYN_RCVD)) return ERR_OK;
  // A quarter of the sequence space either way is far beyond any window (ours: 12 MiB at most).
  constexpr uint32_t kFar = 1u << 30;
  uint32_t ahead = hdr->seqno - pcb->rcv_nxt;
  return ahead <= kFar || ahead >= 0u - kFar ? ERR_OK : ERR_VAL;
}

struct netif* tavrin_netstack_route_src(const struct ip4_addr* src, const struct ip4_addr* dest) {
  (void)dest;
  if (src == nullptr) return nullptr;  // routing by destination: no route
  // A reply to a packet being processed (a reset, an ICMP answer) leaves where it came in.
  struct netif* in = ip_current_input_netif();
  if (in != nullptr && netif_ip4_addr(in)->addr == src->addr) return in;
  struct netif* found = nullptr;
  struct netif* n;
  NETIF_FOREACH(n) {
    if (netif_is_up(n) && netif_ip4_addr(n)->addr == src->addr) {
      if (found != nullptr) return &nowhere;  // shared by two networks: no guessing
      found = n;
    }
  }
  return found != nullptr ? found : &nowhere;
}

}  // extern "C"
