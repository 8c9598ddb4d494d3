#pragma once
// Internals shared by the files of the user-space stack; nothing outside src/netstack/ uses
// them.
//
// Locking: one process-wide mutex, the core lock, guards lwIP and the state of every
// connection and listener over it. Packet input (the WireGuard device's receive threads), the
// timers and every connection operation take it. lwIP sends from whichever thread holds it,
// so an interface's output only copies the packet into the interface's own queue (under that
// queue's mutex, which is always taken after the core lock, never before) and never blocks.
// What the core lock guards is marked TAVRIN_GUARDED_BY(coreMutex()), and the functions that
// run with it held (lwIP's callbacks among them) TAVRIN_REQUIRES(coreMutex()): clang checks both.
#include <cstdint>
#include <span>
#include <memory>

#include "lwip/netif.h"
#include "net/addr.h"
#include "netstack/local_ports.h"
#include "util/error.h"
#include "util/mutex.h"

namespace tavrin::netstack {

// The core lock; lives as long as the process.
Mutex& coreMutex();

// Marks that the stack's state may have changed in a way the TCP timers must look at: a packet
// went in, or a connection called lwIP. The timers skip their passes over every connection
// while none needs them and nothing was marked since they last looked.
void noteStackActivity() TAVRIN_REQUIRES(coreMutex());

// A hold of the core lock, by anyone but the timers: every such hold counts as activity. A
// thread that waits on a condition under it marks again when it wakes (waitUntil does). It
// can let the lock go and take it again, and condition variables (CondVar) wait with it.
class TAVRIN_SCOPED_CAPABILITY CoreLock : public UniqueLock {
 public:
  CoreLock() TAVRIN_ACQUIRE(coreMutex()) : UniqueLock(coreMutex()) { noteStackActivity(); }
  ~CoreLock() TAVRIN_RELEASE() {}
};

// lwIP is initialised on first use; its timers run on a thread of ours while at least one
// interface exists.
[[nodiscard]] Error retainStack() TAVRIN_EXCLUDES(coreMutex());
void releaseStack() TAVRIN_EXCLUDES(coreMutex());

// lwIP let go of a connection's pcb (at its close, or after TIME-WAIT). Once the stack is idle
// after many of them, the timers give the allocator's free memory back.
void noteConnectionFreed() TAVRIN_REQUIRES(coreMutex());

// Packets the stack sent on an interface, waiting for the WireGuard device to read them: a
// ring of fixed slots. Full means the device is behind; the packet is then dropped, as a
// network interface would, and TCP sends it again.
class OutQueue {
 public:
  OutQueue(size_t slots, size_t slotSize);
  // Copies the packet in; false when it was dropped. Never blocks.
  bool push(const struct pbuf* p);
  // Waits up to waitMs milliseconds (Tun::kWaitForever: no limit) for packets and copies up to
  // bufs.size() of them out, each at offset; 0 when the wait ran out.
  Result<size_t> pop(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset, int waitMs);
  void close();

 private:
  Mutex mu_;
  CondVar cv_;
  // The slots: written under mu_; the reader copies out the ones it counted in reading_
  // without it, and the writer leaves those alone.
  std::unique_ptr<uint8_t[]> data_;
  std::unique_ptr<uint32_t[]> lens_;
  const size_t slots_, slotSize_;
  size_t head_ TAVRIN_GUARDED_BY(mu_) = 0;     // first slot the reader has not taken
  size_t count_ TAVRIN_GUARDED_BY(mu_) = 0;    // slots filled, including those being copied out
  size_t reading_ TAVRIN_GUARDED_BY(mu_) = 0;  // slots the reader is copying out right now
  bool waiting_ TAVRIN_GUARDED_BY(mu_) = false;
  bool closed_ TAVRIN_GUARDED_BY(mu_) = false;
  bool dirty_ TAVRIN_GUARDED_BY(mu_) = false;  // slots written since their pages last went back
};

// One interface of the stack. Owned jointly by its Tun (which takes it down when closed) and by
// its Net handle and the connections made over it.
// addr, addrBE and mtu never change after construction.
struct Iface {
  Iface(const IP& address, int mtu);
  struct netif nif TAVRIN_GUARDED_BY(coreMutex()) {};
  IP addr;
  uint32_t addrBE = 0;  // addr in network byte order, as lwIP keeps it
  int mtu;
  bool up TAVRIN_GUARDED_BY(coreMutex()) = false;
  OutQueue out;  // its own lock
  LocalPorts ports TAVRIN_GUARDED_BY(coreMutex());
};

// Closes every listener of the interface and aborts every connection bound to it, lwIP's own
// leftovers (closing, TIME-WAIT) included, so that nothing can ever send through the
// interface's index again.
void abortInterfacePcbs(Iface& itf) TAVRIN_REQUIRES(coreMutex());

Error closedNetError();

}  // namespace tavrin::netstack
