#pragma once
// TCP segmentation and coalescing for TUN devices with the virtio-net header (Linux
// IFF_VNET_HDR): the kernel hands us TCP super-packets of up to 64 KB and takes them back,
// so one system call moves dozens of packets. Pure functions over buffers; no I/O.
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin::offload {

struct VirtioNetHdr {
  uint8_t flags;
  uint8_t gsoType;
  uint16_t hdrLen;
  uint16_t gsoSize;
  uint16_t csumStart;
  uint16_t csumOffset;
};
static_assert(sizeof(VirtioNetHdr) == 10);

constexpr uint8_t kNeedsCsum = 1;
constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoTcpV6 = 4, kGsoEcn = 0x80;

// One's-complement sum of data added to sum (not folded, not inverted).
uint64_t checksumAdd(const uint8_t* data, size_t len, uint64_t sum);
uint16_t checksumFold(uint64_t sum);

// Completes a partial checksum as the virtio header describes it (NEEDS_CSUM).
bool completeChecksum(uint8_t* pkt, size_t len, uint16_t csumStart, uint16_t csumOffset);

// Splits a TCP super-packet (pkt, len, described by hdr) into segments. Segment i is written
// to out(i) (room: outCap bytes) and its length stored in sizes[i]; at most maxSegs are made,
// starting with segment `first`. Returns how many were written, or -1 when the packet is
// malformed. The total number of segments is written to *total.
int segment(const uint8_t* pkt, size_t len, const VirtioNetHdr& hdr, size_t first,
            size_t maxSegs, uint8_t* (*out)(void* ctx, size_t i), void* ctx, size_t outCap,
            size_t* sizes, size_t* total);

// Builds TCP super-packets out of consecutive segments of one flow, as GRO would.
class Coalescer {
 public:
  // buf must hold 65535 bytes plus head-room for the virtio header in front.
  Coalescer(uint8_t* buf, size_t cap) : buf_(buf), cap_(cap) {}
  // Tries to append pkt to the packet being built (or to start one with it). False: the
  // packet does not fit; flush() what is there and write pkt on its own.
  bool add(const uint8_t* pkt, size_t len);
  bool empty() const { return count_ == 0; }
  size_t count() const { return count_; }
  // Finishes the packet being built: its virtio header lies at the returned pointer,
  // directly followed by the packet; *outLen covers both. Resets for the next one.
  uint8_t* finish(size_t* outLen);

 private:
  uint8_t* buf_;
  size_t cap_;
  size_t len_ = 0;      // bytes of packet in buf_ + sizeof(VirtioNetHdr)
  size_t count_ = 0;    // segments in it
  size_t hdrLen_ = 0;   // IP + TCP header bytes
  size_t segSize_ = 0;  // payload of the first segment
  uint32_t nextSeq_ = 0;
  bool v6_ = false;
  bool closed_ = false;  // a short or PSH segment ended it
};

}  // namespace tavrin::offload
