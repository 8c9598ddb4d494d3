// Interfaces of the stack: the lwIP netif, the queue of packets it sends, and the virtual TUN
// device through which the WireGuard device exchanges packets with it.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "lwip/ip4.h"
#include "lwip/pbuf.h"
#include "netstack/netstack.h"
#include "netstack/stack.h"
#include "util/crypto.h"
#include "util/memory.h"

namespace tavrin::netstack {
namespace {

// Room for the bursts lwIP sends from one connection's window and more; slots are touched only
// when used.
constexpr size_t kOutSlots = 2048;
// lwIP identifies interfaces by an 8-bit index and stops the process beyond 255 of them.
constexpr int kMaxInterfaces = 240;
// Packets go into the stack in runs of this many per hold of the core lock, so that
// connection threads get their turn during a long batch.
constexpr size_t kInputRun = 64;

// Dials leave from the dynamic ports (RFC 6335), beginning at a random one as lwIP would.
constexpr uint16_t kFirstLocalPort = 49152, kLastLocalPort = 65535;

uint16_t randomPort() {
  uint16_t r;
  mustRandomBytes(&r, sizeof r);
  return uint16_t(kFirstLocalPort + r % (kLastLocalPort - kFirstLocalPort + 1));
}

std::atomic<int> liveInterfaces{0};
std::atomic<unsigned> interfaceSerial{0};

// lwIP sends from whichever thread holds the core lock.
err_t ifaceOutput(struct netif* nif, struct pbuf* p, const ip4_addr_t*) TAVRIN_REQUIRES(coreMutex()) {
  auto* itf = static_cast<Iface*>(nif->state);
  itf->out.push(p);  // a dropped packet is a lost packet: TCP sends it again
  return ERR_OK;
}

err_t ifaceInit(struct netif* nif) TAVRIN_REQUIRES(coreMutex()) {
  auto* itf = static_cast<Iface*>(nif->state);
  nif->output = ifaceOutput;
  nif->mtu = uint16_t(itf->mtu);
  nif->name[0] = 't';
  nif->name[1] = 'v';
  return ERR_OK;
}

// The first four bytes of an IPv4 destination address, if p is an IPv4 packet at all.
bool destinationIs(const uint8_t* p, size_t n, uint32_t addrBE) {
  if (n < 20 || (p[0] >> 4) != 4) return false;
  uint32_t dst;
  std::memcpy(&dst, p + 16, 4);
  return dst == addrBE;
}

void takeDown(Iface& itf) {
  {
    CoreLock lk;
    if (!itf.up) return;
    itf.up = false;
    abortInterfacePcbs(itf);
    // lwIP aborts every connection with the address of an interface that goes away, on any
    // interface; another network may share the address. Ours are gone already, so the
    // address is cleared first and netif_remove touches nobody else's.
    ip4_addr_set_zero(ip_2_ip4(&itf.nif.ip_addr));
    netif_set_down(&itf.nif);
    netif_remove(&itf.nif);
  }
  itf.out.close();
  liveInterfaces--;
  releaseStack();
}

class VirtualTun final : public Tun {
 public:
  VirtualTun(std::shared_ptr<Iface> itf, std::string name) : itf_(std::move(itf)), name_(std::move(name)) {}
  ~VirtualTun() override { close(); }

  Result<size_t> read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                      int waitMs) override {
    return itf_->out.pop(bufs, sizes, offset, waitMs);
  }

  Error write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    struct pbuf* run[kInputRun];
    size_t i = 0;
    while (i < bufs.size()) {
      // Copies are made before the core lock is taken: a pbuf from the C library's heap that
      // nobody else has seen needs no lock.
      size_t n = 0;
      for (; i < bufs.size() && n < kInputRun; i++) {
        if (bufs[i].size() <= offset) continue;
        const uint8_t* pkt = bufs[i].data() + offset;
        size_t len = bufs[i].size() - offset;
        // Only packets for this interface's own address get in: the stack never carries
        // traffic between networks, nor answers for an address that is not its own.
        if (len > 0xffff || !destinationIs(pkt, len, itf_->addrBE)) continue;
        struct pbuf* p = pbuf_alloc(PBUF_RAW, uint16_t(len), PBUF_RAM);
        if (p == nullptr) continue;
        std::memcpy(p->payload, pkt, len);
        run[n++] = p;
      }
      CoreLock lk;
      if (!itf_->up) {
        for (size_t k = 0; k < n; k++) pbuf_free(run[k]);
        return Error("TUN device is closed");
      }
      for (size_t k = 0; k < n; k++) ip4_input(run[k], &itf_->nif);
    }
    return {};
  }

  std::string name() const override { return name_; }
  Result<int> mtu() override { return itf_->mtu; }
  void close() override { takeDown(*itf_); }

 private:
  std::shared_ptr<Iface> itf_;
  std::string name_;
};

}  // namespace

OutQueue::OutQueue(size_t slots, size_t slotSize)
    : data_(new uint8_t[slots * slotSize]), lens_(new uint32_t[slots]), slots_(slots), slotSize_(slotSize) {}

namespace {

constexpr std::chrono::milliseconds kOutIdleRelease{kIdleReleaseMs};

constexpr size_t kPureAckLen = 40;  // IPv4 and TCP headers without options

// A bare acknowledgement: IPv4 without options, TCP without options or data, only ACK set.
bool pureAck(const uint8_t* p, size_t n) {
  return n == kPureAckLen && p[0] == 0x45 && p[9] == 6 && (p[32] >> 4) == 5 && p[33] == 0x10;
}

uint32_t ackOf(const uint8_t* p) { return uint32_t(p[28]) << 24 | uint32_t(p[29]) << 16 | uint32_t(p[30]) << 8 | p[31]; }

// True when b acknowledges more of the same connection than a did, from the same sequence
// number: a then says nothing that b does not. Duplicate acknowledgements (same number) and
// window updates without new data acknowledged never qualify, as they carry their own signal.
bool supersedes(const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a + 12, b + 12, 8) == 0 &&   // addresses
         std::memcmp(a + 20, b + 20, 8) == 0 &&   // ports, sequence number
         int32_t(ackOf(b) - ackOf(a)) > 0;
}

}  // namespace

bool OutQueue::push(const struct pbuf* p) {
  MutexLock lk(mu_);
  if (closed_ || p->tot_len > slotSize_) return false;
  // lwIP acknowledges every second segment. While the device has not taken the previous bare
  // acknowledgement of a connection yet, a newer one replaces it: a run of input then costs
  // one acknowledgement instead of one per two segments, which spares both ends a WireGuard
  // packet each (as a kernel that receives coalesced segments acknowledges them at once).
  if (p->tot_len == kPureAckLen && count_ > reading_) {
    size_t tail = (head_ + count_ - 1) % slots_;
    uint8_t* last = data_.get() + tail * slotSize_;
    uint8_t ack[kPureAckLen];
    pbuf_copy_partial(p, ack, kPureAckLen, 0);
    if (pureAck(ack, kPureAckLen) && pureAck(last, lens_[tail]) && supersedes(last, ack)) {
      std::memcpy(last, ack, kPureAckLen);
      return true;
    }
  }
  if (count_ == slots_) return false;
  dirty_ = true;
  size_t slot = (head_ + count_) % slots_;
  lens_[slot] = pbuf_copy_partial(p, data_.get() + slot * slotSize_, p->tot_len, 0);
  count_++;
  if (waiting_) {
    waiting_ = false;
    cv_.notify_one();
  }
  return true;
}

Result<size_t> OutQueue::pop(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                             int waitMs) {
  using Clock = std::chrono::steady_clock;
  UniqueLock lk(mu_);
  if (!closed_ && count_ == 0) {
    const auto start = Clock::now();
    const auto release = start + kOutIdleRelease;
    const auto deadline = waitMs == Tun::kWaitForever ? Clock::time_point::max()
                                                      : start + std::chrono::milliseconds(waitMs);
    while (!closed_ && count_ == 0) {
      // An empty ring starts over at its first slot, so the pages in use follow the packets in
      // flight rather than every slot the ring has passed through.
      head_ = 0;
      auto now = Clock::now();
      if (dirty_ && now >= release) {
        releasePages(data_.get(), slots_ * slotSize_);  // quiet: the slots' pages go back
        dirty_ = false;
      }
      if (now >= deadline) {
        waiting_ = false;
        return size_t(0);
      }
      // Clean pages need no wake-up of their own: only the caller's deadline bounds the wait.
      auto until = dirty_ ? std::min(release, deadline) : deadline;
      waiting_ = true;
      if (until == Clock::time_point::max())
        cv_.wait(lk);
      else
        cv_.wait_until(lk, until);
    }
  }
  if (closed_) return Error("TUN device is closed");
  // The slots taken here stay counted until they are copied out, so the sender never
  // overwrites them; the copying itself runs without the lock.
  size_t first = head_;
  size_t n = std::min(count_, bufs.size());
  reading_ = n;
  lk.unlock();
  size_t out = 0;
  for (size_t k = 0; k < n; k++) {
    size_t slot = (first + k) % slots_;
    size_t len = lens_[slot];
    if (offset + len > bufs[out].size()) continue;
    std::memcpy(bufs[out].data() + offset, data_.get() + slot * slotSize_, len);
    sizes[out++] = len;
  }
  lk.lock();
  head_ = (head_ + n) % slots_;
  count_ -= n;
  reading_ = 0;
  return out;
}

void OutQueue::close() {
  MutexLock lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

Iface::Iface(const IP& address, int mtu_)
    : addr(address), mtu(mtu_), out(kOutSlots, size_t(std::max(mtu_, 1500))),
      ports(kFirstLocalPort, kLastLocalPort, randomPort()) {
  std::memcpy(&addrBE, address.bytes(), 4);
}

Result<Interface> createInterface(const IP& address, int mtu) {
  IP a = address.unmap();
  if (!a.is4()) return Error("the user-space network takes one IPv4 address, not " + address.str());
  if (mtu < 576 || mtu > 65535) return Error("bad MTU " + std::to_string(mtu) + " for the user-space network");
  if (++liveInterfaces > kMaxInterfaces) {
    liveInterfaces--;
    return Error("too many user-space network interfaces");
  }
  auto itf = std::make_shared<Iface>(a, mtu);
  if (auto err = retainStack()) {
    liveInterfaces--;
    return err;
  }
  {
    CoreLock lk;
    ip4_addr_t ip, mask, gw;
    ip.addr = itf->addrBE;
    // A host mask and no gateway: the interface owns one address and routes nothing by range.
    mask.addr = 0xffffffff;
    gw.addr = 0;
    if (netif_add(&itf->nif, &ip, &mask, &gw, itf.get(), ifaceInit, ip4_input) == nullptr) {
      lk.unlock();
      liveInterfaces--;
      releaseStack();
      return Error("cannot add an interface to the user-space network");
    }
    netif_set_link_up(&itf->nif);
    netif_set_up(&itf->nif);
    itf->up = true;
  }
  Interface out;
  out.tun = std::make_unique<VirtualTun>(itf, "netstack" + std::to_string(interfaceSerial++));
  out.net = std::make_shared<Net>(itf);
  return out;
}

}  // namespace tavrin::netstack
