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
// Copies len bytes from src to dst and returns checksumAdd(src, len, 0), in one pass over the
// bytes where the processor allows.
uint64_t copyAndChecksum(uint8_t* dst, const uint8_t* src, size_t len);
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

// The run of segments a Coalescer or Joiner is building: what the next segment must match.
struct Run {
  size_t len = 0;      // bytes of the joined packet
  size_t count = 0;    // segments in it
  size_t hdrLen = 0;   // IP + TCP header bytes
  size_t segSize = 0;  // payload of the first segment
  uint32_t nextSeq = 0;
  bool v6 = false;
  bool closed = false;  // a short or PSH segment ended it
};

// At most this many segments are joined into one packet.
constexpr size_t kMaxJoined = 64;

// Builds TCP super-packets out of consecutive segments of one flow, as GRO would.
class Coalescer {
 public:
  // buf must hold 65535 bytes plus head-room for the virtio header in front.
  Coalescer(uint8_t* buf, size_t cap) : buf_(buf), cap_(cap) {}
  // Tries to append pkt to the packet being built (or to start one with it). False: the
  // packet does not fit; flush() what is there and write pkt on its own.
  bool add(const uint8_t* pkt, size_t len);
  bool empty() const { return run_.count == 0; }
  size_t count() const { return run_.count; }
  // Finishes the packet being built: its virtio header lies at the returned pointer,
  // directly followed by the packet; *outLen covers both. Resets for the next one.
  uint8_t* finish(size_t* outLen);

 private:
  uint8_t* buf_;
  size_t cap_;
  Run run_;
};

// One piece of a packet that a vectored write puts together.
struct Piece {
  const uint8_t* data;
  size_t len;
};

// Joins segments as Coalescer does, without copying them: the first segment stays where it
// lies and takes the joined packet's headers, and each later one gives its payload where it
// lies, so that one vectored write hands the kernel the joined packet.
class Joiner {
 public:
  // Whether pkt joins the run (or starts one): the same rules as Coalescer::add. pkt needs
  // sizeof(VirtioNetHdr) bytes of room in front of it that the joiner may overwrite, and it
  // and every later packet of the run must stay where they are until finish().
  bool add(uint8_t* pkt, size_t len);
  bool empty() const { return run_.count == 0; }
  size_t count() const { return run_.count; }
  // Finishes the run: writes the virtio header in front of the first packet and that packet's
  // joined headers, and stores the pieces in order in pieces (room for kMaxJoined). Returns
  // how many. Resets for the next run.
  size_t finish(Piece* pieces);

 private:
  Run run_;
  uint8_t* first_ = nullptr;
  size_t firstLen_ = 0;
  Piece payloads_[kMaxJoined];
};

}  // namespace tavrin::offload
