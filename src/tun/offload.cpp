#include "tun/offload.h"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TAVRIN_CSUM_AVX2 1
#endif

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

namespace {

// The network-order sum of len bytes at data (RFC 1071), folded to 16 bits, starting from a,
// a sum of earlier host-order words. Words in the host's byte order, eight bytes at a time into
// two accumulators whose carries are counted apart: 2^64 is 1 modulo 0xffff, so each carry adds
// one. The ones' complement sum of swapped words is the swapped sum, so one swap at the end
// gives the network-order sum.
uint16_t sumScalar(const uint8_t* data, size_t len, uint64_t a) {
  uint64_t b = 0, carries = 0;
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
  return folded;
}

// Runs shorter than this are summed word by word.
constexpr size_t kWideRun = 128;

#if defined(TAVRIN_CSUM_AVX2)
// The sums below add the 32-bit words (host order) of n bytes, n a multiple of 32, each to a
// 64-bit lane whole, so that no carry is lost below 4 GiB: 2^32 is 1 modulo 0xffff, like 2^16,
// so the sum stands for the 16-bit one. Built for AVX2 alone; called only where the processor
// has it.
#define TAVRIN_AVX2_FN __attribute__((target("avx2")))

TAVRIN_AVX2_FN inline void addWords(__m256i x, __m256i& lo, __m256i& hi) {
  lo = _mm256_add_epi64(lo, _mm256_and_si256(x, _mm256_set1_epi64x(0xffffffff)));
  hi = _mm256_add_epi64(hi, _mm256_srli_epi64(x, 32));
}

TAVRIN_AVX2_FN inline uint64_t lanes(__m256i a, __m256i b, __m256i c, __m256i d) {
  __m256i s = _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d));
  __m128i h = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  uint64_t w = uint64_t(_mm_cvtsi128_si64(h)) + uint64_t(_mm_extract_epi64(h, 1));
  return (w & 0xffffffffu) + (w >> 32);
}

TAVRIN_AVX2_FN uint64_t sumWordsAvx2(const uint8_t* p, size_t n) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  for (; n >= 64; p += 64, n -= 64) {
    addWords(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), a, b);
    addWords(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), c, d);
  }
  if (n) addWords(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), a, b);
  return lanes(a, b, c, d);
}

// As sumWordsAvx2, storing each 32 bytes at dst as it goes.
TAVRIN_AVX2_FN uint64_t copyWordsAvx2(uint8_t* dst, const uint8_t* p, size_t n) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  for (; n >= 64; p += 64, dst += 64, n -= 64) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), x);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), y);
    addWords(x, a, b);
    addWords(y, c, d);
  }
  if (n) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), x);
    addWords(x, a, b);
  }
  return lanes(a, b, c, d);
}

bool hasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

}  // namespace

uint64_t checksumAdd(const uint8_t* data, size_t len, uint64_t sum) {
  uint64_t a = 0;
#if defined(TAVRIN_CSUM_AVX2)
  if (len >= kWideRun && hasAvx2()) {
    size_t n = len & ~size_t(31);
    a = sumWordsAvx2(data, n);
    data += n;
    len -= n;
  }
#endif
  return sum + sumScalar(data, len, a);
}

uint64_t copyAndChecksum(uint8_t* dst, const uint8_t* src, size_t len) {
  uint64_t a = 0;
#if defined(TAVRIN_CSUM_AVX2)
  if (len >= kWideRun && hasAvx2()) {
    size_t n = len & ~size_t(31);
    a = copyWordsAvx2(dst, src, n);
    dst += n;
    src += n;
    len -= n;
  }
#endif
  memcpy(dst, src, len);
  return sumScalar(src, len, a);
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

namespace {

// The headers of a TCP super-packet.
struct SuperHeaders {
  size_t iphl = 0, tcphl = 0, hl = 0;
  bool v6 = false;
};

// Reads the headers of a super-packet of which `have` bytes can be looked at; false when it is
// not a TCP super-packet that hdr describes.
bool parseSuper(const uint8_t* pkt, size_t have, const VirtioNetHdr& hdr, SuperHeaders& s) {
  s.iphl = tcpOffset(pkt, have, s.v6);
  if (!s.iphl || hdr.gsoSize == 0) return false;
  if ((hdr.gsoType & ~kGsoEcn) != (s.v6 ? kGsoTcpV6 : kGsoTcpV4)) return false;
  s.tcphl = size_t(pkt[s.iphl + 12] >> 4) * 4;
  s.hl = s.iphl + s.tcphl;
  return s.tcphl >= 20 && s.hl <= have;
}

// What every segment takes from the super-packet's headers: the fields that change from one
// segment to the next, and the sums of the headers without them, so that each segment's
// checksums are a few additions.
struct SegmentFields {
  uint32_t seq;
  uint16_t id;
  uint8_t flags;
  uint64_t ipBase;   // IPv4 header without total length, ID and checksum
  uint64_t tcpBase;  // pseudo-header addresses and protocol, TCP header without sequence
                     // number, flags and checksum
};

SegmentFields fieldsOf(const uint8_t* pkt, const SuperHeaders& h) {
  const uint8_t* tcp = pkt + h.iphl;
  SegmentFields f{get32(tcp + 4), h.v6 ? uint16_t(0) : get16(pkt + 4), tcp[13], 0, 0};
  uint8_t hdr[120];  // at most 60 bytes of IPv4 (or 40 of IPv6) and 60 of TCP
  static_assert(sizeof hdr >= 60 + 60);
  memcpy(hdr, pkt, h.hl);
  if (!h.v6) {
    hdr[2] = hdr[3] = hdr[4] = hdr[5] = hdr[10] = hdr[11] = 0;
    f.ipBase = checksumAdd(hdr, h.iphl, 0);
  }
  uint8_t* t = hdr + h.iphl;
  t[4] = t[5] = t[6] = t[7] = t[13] = t[16] = t[17] = 0;
  f.tcpBase = pseudoSum(hdr, h.v6, 0) + checksumAdd(t, h.tcphl, 0);
  return f;
}

// Segment i of n, its headers copied from the super-packet's and its plen bytes of payload in
// place, their sum payloadSum (checksumAdd): its own sequence number, flags, lengths, IP ID and
// checksums. Each changed field is a whole 16-bit word of its header, or the low byte of one
// (the TCP flags), so it adds its value to the header's sum.
void finishSegment(uint8_t* s, const SuperHeaders& h, const SegmentFields& f, size_t i, size_t n,
                   size_t off, size_t plen, uint64_t payloadSum) {
  size_t segLen = h.hl + plen;
  uint8_t* t = s + h.iphl;
  uint32_t seq = f.seq + uint32_t(off);
  put32(t + 4, seq);
  uint8_t fl = f.flags;
  if (i != 0) fl &= uint8_t(~kCwr);
  if (i != n - 1) fl &= uint8_t(~(kFin | kPsh));
  t[13] = fl;
  if (h.v6) {
    put16(s + 4, uint16_t(segLen - 40));
  } else {
    uint16_t id = uint16_t(f.id + i);
    put16(s + 2, uint16_t(segLen));
    put16(s + 4, id);
    put16(s + 10, uint16_t(~checksumFold(f.ipBase + segLen + id)));
  }
  uint64_t sum = f.tcpBase + (h.tcphl + plen) + (seq >> 16) + (seq & 0xffff) + fl + payloadSum;
  put16(t + 16, uint16_t(~checksumFold(sum)));
}

}  // namespace

int segment(const uint8_t* pkt, size_t len, const VirtioNetHdr& hdr, size_t first,
            size_t maxSegs, uint8_t* (*out)(void* ctx, size_t i), void* ctx, size_t outCap,
            size_t* sizes, size_t* total) {
  SuperHeaders h;
  if (!parseSuper(pkt, len, hdr, h)) return -1;
  size_t payload = len - h.hl, mss = hdr.gsoSize;
  size_t n = payload == 0 ? 1 : (payload + mss - 1) / mss;
  *total = n;
  SegmentFields f = fieldsOf(pkt, h);
  int made = 0;
  for (size_t i = first; i < n && size_t(made) < maxSegs; i++) {
    size_t off = i * mss, plen = std::min(mss, payload - off);
    if (h.hl + plen > outCap) return -1;
    uint8_t* s = out(ctx, size_t(made));
    memcpy(s, pkt, h.hl);
    uint64_t payloadSum = copyAndChecksum(s + h.hl, pkt + h.hl + off, plen);
    finishSegment(s, h, f, i, n, off, plen, payloadSum);
    sizes[made++] = h.hl + plen;
  }
  return made;
}

namespace {

// The header length of pkt when it may join a run (a plain TCP data segment, IPv4 without
// options or IPv6 without extension headers, its length the IP header's); 0 when it goes alone.
size_t joinable(const uint8_t* pkt, size_t len, bool& v6, size_t& plen) {
  size_t iphl = tcpOffset(pkt, len, v6);
  if (!iphl || (!v6 && iphl != 20)) return 0;
  const uint8_t* tcp = pkt + iphl;
  size_t tcphl = size_t(tcp[12] >> 4) * 4;
  size_t hl = iphl + tcphl;
  if (tcphl < 20 || hl > len) return 0;
  size_t ipLen = v6 ? size_t(get16(pkt + 4)) + 40 : get16(pkt + 2);
  if (ipLen != len) return 0;
  plen = len - hl;
  uint8_t flags = tcp[13];
  // Only plain data segments merge: anything that changes connection state goes alone.
  if (plen == 0 || (flags & (kSyn | kRst | kUrg | kFin | kCwr)) || !(flags & kAck)) return 0;
  return hl;
}

void startRun(Run& r, const uint8_t* pkt, size_t len, size_t hl, size_t plen, bool v6) {
  r.len = len;
  r.count = 1;
  r.hdrLen = hl;
  r.segSize = plen;
  r.v6 = v6;
  r.nextSeq = get32(pkt + (v6 ? 40 : 20) + 4) + uint32_t(plen);
  r.closed = (pkt[(v6 ? 40 : 20) + 13] & kPsh) != 0;
}

// Whether pkt (joinable, hl and plen) continues the run whose first packet's headers are at cur.
bool continues(const Run& r, const uint8_t* cur, const uint8_t* pkt, size_t hl, size_t plen, bool v6) {
  if (r.closed || v6 != r.v6 || hl != r.hdrLen || plen > r.segSize || r.len + plen > 65535 ||
      r.count >= kMaxJoined)
    return false;
  size_t iphl = v6 ? 40 : 20, tcphl = hl - iphl;
  const uint8_t* tcp = pkt + iphl;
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
  return memcmp(tcp, ctcp, 4) == 0 && get32(tcp + 4) == r.nextSeq &&
         memcmp(tcp + 8, ctcp + 8, 4) == 0 && memcmp(tcp + 14, ctcp + 14, 2) == 0 &&
         memcmp(tcp + 20, ctcp + 20, tcphl - 20) == 0 && (tcp[13] & ~kPsh) == (ctcp[13] & ~kPsh);
}

// Counts pkt's plen bytes of payload into the run; a short or PSH segment ends it, its PSH
// carried over to the joined headers at cur.
void extendRun(Run& r, uint8_t* cur, const uint8_t* pkt, size_t plen) {
  size_t iphl = r.v6 ? 40 : 20;
  uint8_t flags = pkt[iphl + 13];
  r.len += plen;
  r.count++;
  r.nextSeq += uint32_t(plen);
  if (plen < r.segSize || (flags & kPsh)) {
    r.closed = true;
    cur[iphl + 13] |= flags & kPsh;
  }
}

// The joined packet's headers at cur and the virtio header that describes it; resets the run.
VirtioNetHdr finishRun(Run& r, uint8_t* cur) {
  VirtioNetHdr h{};
  size_t iphl = r.v6 ? 40 : 20;
  if (r.count > 1) {
    if (r.v6) {
      put16(cur + 4, uint16_t(r.len - 40));
    } else {
      put16(cur + 2, uint16_t(r.len));
      ipv4HeaderChecksum(cur);
    }
    // The kernel finishes the checksum: the field holds the pseudo-header sum.
    uint8_t* t = cur + iphl;
    put16(t + 16, checksumFold(pseudoSum(cur, r.v6, r.len - iphl)));
    h.flags = kNeedsCsum;
    h.gsoType = r.v6 ? kGsoTcpV6 : kGsoTcpV4;
    h.hdrLen = uint16_t(r.hdrLen);
    h.gsoSize = uint16_t(r.segSize);
    h.csumStart = uint16_t(iphl);
    h.csumOffset = 16;
  }
  r = Run{};
  return h;
}

}  // namespace

bool Coalescer::add(const uint8_t* pkt, size_t len) {
  bool v6 = false;
  size_t plen = 0;
  size_t hl = joinable(pkt, len, v6, plen);
  if (!hl) return false;
  uint8_t* cur = buf_ + sizeof(VirtioNetHdr);
  if (run_.count == 0) {
    if (len > cap_ - sizeof(VirtioNetHdr)) return false;
    memcpy(cur, pkt, len);
    startRun(run_, pkt, len, hl, plen, v6);
    return true;
  }
  if (run_.len + plen > cap_ - sizeof(VirtioNetHdr) || !continues(run_, cur, pkt, hl, plen, v6))
    return false;
  memcpy(cur + run_.len, pkt + hl, plen);
  extendRun(run_, cur, pkt, plen);
  return true;
}

uint8_t* Coalescer::finish(size_t* outLen) {
  size_t len = run_.len;
  VirtioNetHdr h = finishRun(run_, buf_ + sizeof(VirtioNetHdr));
  memcpy(buf_, &h, sizeof h);
  *outLen = sizeof h + len;
  return buf_;
}

bool Joiner::add(uint8_t* pkt, size_t len) {
  bool v6 = false;
  size_t plen = 0;
  size_t hl = joinable(pkt, len, v6, plen);
  if (!hl) return false;
  if (run_.count == 0) {
    startRun(run_, pkt, len, hl, plen, v6);
    first_ = pkt;
    firstLen_ = len;
    return true;
  }
  if (!continues(run_, first_, pkt, hl, plen, v6)) return false;
  payloads_[run_.count] = {pkt + hl, plen};
  extendRun(run_, first_, pkt, plen);
  return true;
}

size_t Joiner::finish(Piece* pieces) {
  size_t count = run_.count;
  VirtioNetHdr h = finishRun(run_, first_);
  memcpy(first_ - sizeof h, &h, sizeof h);
  pieces[0] = {first_ - sizeof h, sizeof h + firstLen_};
  for (size_t i = 1; i < count; i++) pieces[i] = payloads_[i];
  first_ = nullptr;
  firstLen_ = 0;
  return count;
}

}  // namespace tavrin::offload
