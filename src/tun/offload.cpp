#include "tun/offload.h"

#include <bit>
#include <cstring>

namespace tavrin::offload {
namespace {

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20,
                  kCwr = 0x80;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }
void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}

// Sum of the TCP pseudo-header for a segment of tcpLen bytes.
uint64_t pseudoSum(const uint8_t* ip, bool v6, size_t tcpLen) {
  uint64_t sum = v6 ? checksumAdd(ip + 8, 32, 0) : checksumAdd(ip + 12, 8, 0);
  return sum + 6 + tcpLen;
}

void ipv4HeaderChecksum(uint8_t* ip) {
  size_t ihl = size_t(ip[0] & 15) * 4;
  ip[10] = ip[11] = 0;
  put16(ip + 10, uint16_t(~checksumFold(checksumAdd(ip, ihl, 0))));
}

// IP header length of a packet carrying TCP directly, or 0 when it is something else.
size_t tcpOffset(const uint8_t* p, size_t len, bool& v6) {
  if (len < 20) return 0;
  if ((p[0] >> 4) == 4) {
    v6 = false;
    size_t ihl = size_t(p[0] & 15) * 4;
    if (ihl < 20 || p[9] != 6 || len < ihl + 20) return 0;
    if (get16(p + 6) & 0x3fff) return 0;  // fragments
    return ihl;
  }
  if ((p[0] >> 4) == 6 && len >= 60 && p[6] == 6) {
    v6 = true;
    return 40;
  }
  return 0;
}

}  // namespace

uint64_t checksumAdd(const uint8_t* data, size_t len, uint64_t sum) {
  // Words in the host's byte order, eight bytes at a time into two accumulators whose carries
  // are counted apart: 2^64 is 1 modulo 0xffff, so each carry adds one. The ones' complement sum
  // of swapped words is the swapped sum, so one swap at the end gives the network-order sum
  // (RFC 1071).
  uint64_t a = 0, b = 0, carries = 0;
  while (len >= 16) {
    uint64_t x, y;
    std::memcpy(&x, data, 8);
    std::memcpy(&y, data + 8, 8);
    carries += __builtin_add_overflow(a, x, &a);
    carries += __builtin_add_overflow(b, y, &b);
    data += 16;
    len -= 16;
  }
  a = (a & 0xffffffffu) + (a >> 32) + (b & 0xffffffffu) + (b >> 32) + carries;
  while (len >= 4) {
    uint32_t w;
    std::memcpy(&w, data, 4);
    a += w;
    data += 4;
    len -= 4;
  }
  if (len >= 2) {
    uint16_t w;
    std::memcpy(&w, data, 2);
    a += w;
    data += 2;
    len -= 2;
  }
  if (len) {
    uint8_t pad[2] = {data[0], 0};  // an odd last byte is the high half of a zero-padded word
    uint16_t w;
    std::memcpy(&w, pad, 2);
    a += w;
  }
  uint16_t folded = checksumFold(a);
  if constexpr (std::endian::native == std::endian::little) folded = uint16_t(folded << 8 | folded >> 8);
  return sum + folded;
}

uint16_t checksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

bool completeChecksum(uint8_t* pkt, size_t len, uint16_t start, uint16_t offset) {
  if (size_t(start) + offset + 2 > len) return false;
  uint16_t c = uint16_t(~checksumFold(checksumAdd(pkt + start, len - start, 0)));
  put16(pkt + start + offset, c);
  return true;
}

int segment(const uint8_t* pkt, size_t len, const VirtioNetHdr& hdr, size_t first,
            size_t maxSegs, uint8_t* (*out)(void* ctx, size_t i), void* ctx, size_t outCap,
            size_t* sizes, size_t* total) {
  bool v6 = false;
  size_t iphl = tcpOffset(pkt, len, v6);
  if (!iphl || hdr.gsoSize == 0) return -1;
  if ((hdr.gsoType & ~kGsoEcn) != (v6 ? kGsoTcpV6 : kGsoTcpV4)) return -1;
  const uint8_t* tcp = pkt + iphl;
  size_t tcphl = size_t(tcp[12] >> 4) * 4;
  size_t hl = iphl + tcphl;
  if (tcphl < 20 || hl > len) return -1;
  size_t payload = len - hl, mss = hdr.gsoSize;
  size_t n = payload == 0 ? 1 : (payload + mss - 1) / mss;
  *total = n;
  uint32_t seq = get32(tcp + 4);
  uint16_t id = v6 ? 0 : get16(pkt + 4);
  uint8_t flags = tcp[13];
  int made = 0;
  for (size_t i = first; i < n && size_t(made) < maxSegs; i++) {
    size_t off = i * mss, plen = std::min(mss, payload - off);
    size_t segLen = hl + plen;
    if (segLen > outCap) return -1;
    uint8_t* s = out(ctx, size_t(made));
    memcpy(s, pkt, hl);
    memcpy(s + hl, pkt + hl + off, plen);
    uint8_t* t = s + iphl;
    put32(t + 4, seq + uint32_t(off));
    uint8_t f = flags;
    if (i != 0) f &= uint8_t(~kCwr);
    if (i != n - 1) f &= uint8_t(~(kFin | kPsh));
    t[13] = f;
    if (v6) {
      put16(s + 4, uint16_t(segLen - 40));
    } else {
      put16(s + 2, uint16_t(segLen));
      put16(s + 4, uint16_t(id + i));
      ipv4HeaderChecksum(s);
    }
    t[16] = t[17] = 0;
    uint64_t sum = pseudoSum(s, v6, tcphl + plen);
    put16(t + 16, uint16_t(~checksumFold(checksumAdd(t, tcphl + plen, sum))));
    sizes[made++] = segLen;
  }
  return made;
}

bool Coalescer::add(const uint8_t* pkt, size_t len) {
  bool v6 = false;
  size_t iphl = tcpOffset(pkt, len, v6);
  if (!iphl || (!v6 && iphl != 20)) return false;
  const uint8_t* tcp = pkt + iphl;
  size_t tcphl = size_t(tcp[12] >> 4) * 4;
  size_t hl = iphl + tcphl;
  if (tcphl < 20 || hl > len) return false;
  size_t ipLen = v6 ? size_t(get16(pkt + 4)) + 40 : get16(pkt + 2);
  if (ipLen != len) return false;
  size_t plen = len - hl;
  uint8_t flags = tcp[13];
  // Only plain data segments merge: anything that changes connection state goes alone.
  if (plen == 0 || (flags & (kSyn | kRst | kUrg | kFin | kCwr)) || !(flags & kAck)) return false;
  uint8_t* cur = buf_ + sizeof(VirtioNetHdr);
  if (count_ == 0) {
    if (len > cap_ - sizeof(VirtioNetHdr)) return false;
    memcpy(cur, pkt, len);
    len_ = len;
    count_ = 1;
    hdrLen_ = hl;
    segSize_ = plen;
    v6_ = v6;
    nextSeq_ = get32(tcp + 4) + uint32_t(plen);
    closed_ = (flags & kPsh) != 0;
    return true;
  }
  if (closed_ || v6 != v6_ || hl != hdrLen_ || plen > segSize_ ||
      len_ + plen > 65535 || len_ + plen > cap_ - sizeof(VirtioNetHdr) || count_ >= 64)
    return false;
  const uint8_t* ctcp = cur + iphl;
  // Same flow and addresses, same IP fields that matter, same ack, window and options.
  if (v6) {
    if (memcmp(pkt, cur, 4) != 0 || pkt[7] != cur[7] || memcmp(pkt + 8, cur + 8, 32) != 0)
      return false;
  } else {
    if (pkt[1] != cur[1] || pkt[8] != cur[8] || memcmp(pkt + 12, cur + 12, 8) != 0 ||
        (get16(pkt + 6) & 0x4000) == 0)
      return false;
  }
  if (memcmp(tcp, ctcp, 4) != 0 || get32(tcp + 4) != nextSeq_ || memcmp(tcp + 8, ctcp + 8, 4) != 0 ||
      memcmp(tcp + 14, ctcp + 14, 2) != 0 || memcmp(tcp + 20, ctcp + 20, tcphl - 20) != 0 ||
      (flags & ~kPsh) != (ctcp[13] & ~kPsh))
    return false;
  memcpy(cur + len_, pkt + hl, plen);
  len_ += plen;
  count_++;
  nextSeq_ += uint32_t(plen);
  if (plen < segSize_ || (flags & kPsh)) {
    closed_ = true;
    cur[iphl + 13] |= flags & kPsh;
  }
  return true;
}

uint8_t* Coalescer::finish(size_t* outLen) {
  VirtioNetHdr h{};
  uint8_t* cur = buf_ + sizeof(VirtioNetHdr);
  size_t iphl = v6_ ? 40 : 20;
  if (count_ > 1) {
    if (v6_) {
      put16(cur + 4, uint16_t(len_ - 40));
    } else {
      put16(cur + 2, uint16_t(len_));
      ipv4HeaderChecksum(cur);
    }
    // The kernel finishes the checksum: the field holds the pseudo-header sum.
    uint8_t* t = cur + iphl;
    put16(t + 16, checksumFold(pseudoSum(cur, v6_, len_ - iphl)));
    h.flags = kNeedsCsum;
    h.gsoType = v6_ ? kGsoTcpV6 : kGsoTcpV4;
    h.hdrLen = uint16_t(hdrLen_);
    h.gsoSize = uint16_t(segSize_);
    h.csumStart = uint16_t(iphl);
    h.csumOffset = 16;
  }
  memcpy(buf_, &h, sizeof h);
  *outLen = sizeof h + len_;
  count_ = 0;
  len_ = 0;
  closed_ = false;
  return buf_;
}

}  // namespace tavrin::offload
