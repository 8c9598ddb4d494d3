// The stack as a whole: the core lock, lwIP's one-time start, its timer thread, and the hooks
// lwIP calls (time, random numbers, initial sequence numbers, routing by source address).

#include <chrono>
#include <cstring>
#include <thread>

#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/timeouts.h"
#include "netstack/lwip/netstack_hooks.h"
#include "netstack/stack.h"
#include "net/task.h"
#include "util/crypto.h"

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
  std::mutex mu;  // serialises retain/release; never held together with the core lock
  int users = 0;
  bool initialised = false;
  Task thread;
  bool stop = false;              // under the core lock
  std::condition_variable wake;   // waits on the core lock
};

Timers& timers() {
  static Timers* t = new Timers;  // lives as long as the process; threads may outlast statics
  return *t;
}

void timerLoop() {
  Timers& t = timers();
  CoreLock lk(coreMutex());
  while (!t.stop) {
    sys_check_timeouts();
    uint32_t next = sys_timeouts_sleeptime();
    auto wait = std::chrono::milliseconds(next == SYS_TIMEOUTS_SLEEPTIME_INFINITE ? 1000 : next);
    t.wake.wait_for(lk, std::min<std::chrono::milliseconds>(wait, 1000ms));
  }
}

}  // namespace

std::mutex& coreMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

Error retainStack() {
  Timers& t = timers();
  std::lock_guard lk(t.mu);
  if (t.users > 0) {
    t.users++;
    return {};
  }
  if (!t.initialised) {
    mustRandomBytes(isnKey, sizeof isnKey);
    CoreLock core(coreMutex());
    lwip_init();
    netif_add(&nowhere, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4, nullptr, nowhereInit, ip4_input);
    t.initialised = true;
  }
  {
    CoreLock core(coreMutex());
    t.stop = false;
  }
  // The timers run the stack's TCP machinery, which calls back into connection code.
  if (auto err = t.thread.start(timerLoop, 512 * 1024)) return err.wrap("cannot start the user-space network's timers");
  t.users = 1;
  return {};
}

void releaseStack() {
  Timers& t = timers();
  std::lock_guard lk(t.mu);
  if (--t.users > 0) return;
  {
    CoreLock core(coreMutex());
    t.stop = true;
    t.wake.notify_all();
  }
  t.thread.join();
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
