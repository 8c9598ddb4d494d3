#include "util/chacha_poly_avx2.h"

#include <cstdlib>
#include <cstring>

#include "util/chacha_poly_scalar.h"
#include "util/crypto.h"

// This unit is built twice, as util/chacha_poly_avx512.cpp is. As the product has it, for
// x86-64 processors with AVX2. And, for the tests and the fuzz target only
// (tests/CMakeLists.txt), with TAVRIN_AVX2_EMULATED over SIMDe, which carries out the same
// intrinsics in portable code: the same functions, in namespace `emulation` and as the table
// `emulated`, run on any processor.
#if defined(TAVRIN_AVX2_EMULATED)
#define TAVRIN_AVX2_CODE 1
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx2.h>
#elif defined(__x86_64__)
#define TAVRIN_AVX2_CODE 1
#include <cpuid.h>
#include <immintrin.h>
#endif

#if defined(TAVRIN_AVX2_EMULATED)
namespace tavrin::avx2::emulation {
#else
namespace tavrin::avx2 {
#endif

#if defined(TAVRIN_AVX2_CODE)

namespace {

#if defined(TAVRIN_AVX2_EMULATED)
#define TAVRIN_AVX2
#else
// Only the functions that use the instructions are built for them; the process runs them
// only after available() has said yes.
#define TAVRIN_AVX2 __attribute__((target("avx2")))
#endif

using chacha_poly::initialState;
using chacha_poly::kMask26;
using chacha_poly::Limbs;
using chacha_poly::PolyMessage;
using chacha_poly::words;

// ---- ChaCha20, eight blocks at a time: vector x[w] holds word w of each ----

TAVRIN_AVX2 inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
TAVRIN_AVX2 inline __m256i xorV(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }

// Rotations by whole bytes move bytes within each word; the others shift both ways.
template <int N>
TAVRIN_AVX2 inline __m256i rotl(__m256i x) {
  if constexpr (N == 16) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1,
                                                   6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  } else if constexpr (N == 8) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2,
                                                   7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
  } else {
    return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
  }
}

TAVRIN_AVX2 inline void quarterRound(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  a = add(a, b), d = rotl<16>(xorV(d, a));
  c = add(c, d), b = rotl<12>(xorV(b, c));
  a = add(a, b), d = rotl<8>(xorV(d, a));
  c = add(c, d), b = rotl<7>(xorV(b, c));
}

// Blocks first .. first + 7 of one state into ks (512 bytes, as they lie in memory).
TAVRIN_AVX2 void chacha8(const uint32_t state[16], uint32_t first, uint8_t* ks) {
  __m256i s[16], x[16];
  for (int i = 0; i < 16; i++) s[i] = _mm256_set1_epi32(int(state[i]));
  s[12] = _mm256_add_epi32(_mm256_set1_epi32(int(first)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  for (int i = 0; i < 16; i++) x[i] = s[i];
  for (int round = 0; round < 10; round++) {
    quarterRound(x[0], x[4], x[8], x[12]);
    quarterRound(x[1], x[5], x[9], x[13]);
    quarterRound(x[2], x[6], x[10], x[14]);
    quarterRound(x[3], x[7], x[11], x[15]);
    quarterRound(x[0], x[5], x[10], x[15]);
    quarterRound(x[1], x[6], x[11], x[12]);
    quarterRound(x[2], x[7], x[8], x[13]);
    quarterRound(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; i++) x[i] = add(x[i], s[i]);
  // From word-major towards block-major, within each 128-bit lane: pairs of words first (lane
  // L of p[w] holds words w and w+1 of blocks 4L and 4L+1, of q[w] of blocks 4L+2 and 4L+3),
  // then groups of four words: lane L of quad[g][r] holds words 4g..4g+3 of block 4L+r.
  __m256i p[16], q[16], quad[4][4];
  for (int w = 0; w < 16; w += 2) {
    p[w] = _mm256_unpacklo_epi32(x[w], x[w + 1]);
    q[w] = _mm256_unpackhi_epi32(x[w], x[w + 1]);
  }
  for (int g = 0; g < 4; g++) {
    int w = 4 * g;
    quad[g][0] = _mm256_unpacklo_epi64(p[w], p[w + 2]);
    quad[g][1] = _mm256_unpackhi_epi64(p[w], p[w + 2]);
    quad[g][2] = _mm256_unpacklo_epi64(q[w], q[w + 2]);
    quad[g][3] = _mm256_unpackhi_epi64(q[w], q[w + 2]);
  }
  // Whole blocks: block 4L+r is lane L of quad[0..3][r].
  for (int r = 0; r < 4; r++) {
    auto* at = reinterpret_cast<__m256i*>(ks + 64 * r);
    auto* later = reinterpret_cast<__m256i*>(ks + 64 * (4 + r));
    _mm256_store_si256(at, _mm256_permute2x128_si256(quad[0][r], quad[1][r], 0x20));
    _mm256_store_si256(at + 1, _mm256_permute2x128_si256(quad[2][r], quad[3][r], 0x20));
    _mm256_store_si256(later, _mm256_permute2x128_si256(quad[0][r], quad[1][r], 0x31));
    _mm256_store_si256(later + 1, _mm256_permute2x128_si256(quad[2][r], quad[3][r], 0x31));
  }
}

// 64 bytes of in XORed with 64 of key stream k (aligned) into out.
TAVRIN_AVX2 inline void xorBlock(const uint8_t* in, const uint8_t* k, uint8_t* out) {
  auto* i = reinterpret_cast<const __m256i*>(in);
  auto* o = reinterpret_cast<__m256i*>(out);
  auto* s = reinterpret_cast<const __m256i*>(k);
  __m256i a = _mm256_xor_si256(_mm256_loadu_si256(i), _mm256_load_si256(s));
  __m256i b = _mm256_xor_si256(_mm256_loadu_si256(i + 1), _mm256_load_si256(s + 1));
  _mm256_storeu_si256(o, a);
  _mm256_storeu_si256(o + 1, b);
}

// XORs len bytes with the key stream from block 1 on (block 0 is the one-time key). ks0
// holds blocks 0 .. 7, already made. A short last block goes through a copy of its own
// length, which neither reads nor writes past either buffer.
TAVRIN_AVX2 void chachaXor(const uint32_t state[16], const uint8_t* ks0, const uint8_t* in, size_t len,
                           uint8_t* out) {
  size_t blocks = 1 + (len + 63) / 64;
  alignas(32) uint8_t more[512];
  const uint8_t* ks = ks0;
  size_t base = 0;
  for (size_t b = 1; b < blocks; b++) {
    if (b == base + 8) {
      base = b;
      chacha8(state, uint32_t(base), more);
      ks = more;
    }
    size_t off = (b - 1) * 64, n = len - off;
    const uint8_t* k = ks + 64 * (b - base);
    if (n >= 64) {
      xorBlock(in + off, k, out + off);
    } else {
      alignas(32) uint8_t part[64] = {};
      memcpy(part, in + off, n);
      xorBlock(part, k, part);
      memcpy(out + off, part, n);
      secureZero(part, sizeof part);
    }
  }
  if (ks == more) secureZero(more, sizeof more);
}

// ---- Poly1305 on four lanes in radix 2^26: five limbs, products in 64 bits ----
//
// The message is padded in front with zero blocks (value 0, no 2^128 bit, so they add
// nothing) to a whole number of eight-block steps. Each step's first four blocks go to one
// set of lanes and its last four to another: two independent chains, each lane multiplied by
// r^8 per step, so a step waits for one multiplication, not two. After the last step, the
// block in lane j of the first set is multiplied by r^(8 - j) and that of the second by
// r^(4 - j), and all eight lanes summed: each block has then been multiplied by r to the
// number of blocks from it to the end, as Poly1305's Horner form does.

// The helpers below are forced inline so that the lanes stay in registers.
#define TAVRIN_POLY_INLINE TAVRIN_AVX2 inline __attribute__((always_inline))

// Four numbers: v[i] holds limb i of each lane.
struct Lanes {
  __m256i v[5];
};

TAVRIN_POLY_INLINE __m256i mulLimb(__m256i a, __m256i b) { return _mm256_mul_epu32(a, b); }
TAVRIN_POLY_INLINE __m256i add64(__m256i a, __m256i b) { return _mm256_add_epi64(a, b); }

// How a product's limbs are brought back near 26 bits: a chain from limb to limb (fewest
// instructions: for the steps, which the multiplier's throughput bounds), or two passes over
// all limbs at once (shortest wait: for the powers of r, which form a chain of products).
// Either leaves every limb below 2^26 + 2^12.
enum class Carry { chain, twoPasses };

// a * b mod 2^130 - 5 per lane, given b5 = 5 b.
template <Carry carry = Carry::chain>
TAVRIN_POLY_INLINE Lanes mulLanes(const Lanes& a, const Lanes& b, const Lanes& b5) {
  const __m256i *h = a.v, *r = b.v, *s = b5.v;
  __m256i d0 = add64(add64(mulLimb(h[0], r[0]), mulLimb(h[1], s[4])),
                     add64(add64(mulLimb(h[2], s[3]), mulLimb(h[3], s[2])), mulLimb(h[4], s[1])));
  __m256i d1 = add64(add64(mulLimb(h[0], r[1]), mulLimb(h[1], r[0])),
                     add64(add64(mulLimb(h[2], s[4]), mulLimb(h[3], s[3])), mulLimb(h[4], s[2])));
  __m256i d2 = add64(add64(mulLimb(h[0], r[2]), mulLimb(h[1], r[1])),
                     add64(add64(mulLimb(h[2], r[0]), mulLimb(h[3], s[4])), mulLimb(h[4], s[3])));
  __m256i d3 = add64(add64(mulLimb(h[0], r[3]), mulLimb(h[1], r[2])),
                     add64(add64(mulLimb(h[2], r[1]), mulLimb(h[3], r[0])), mulLimb(h[4], s[4])));
  __m256i d4 = add64(add64(mulLimb(h[0], r[4]), mulLimb(h[1], r[3])),
                     add64(add64(mulLimb(h[2], r[2]), mulLimb(h[3], r[1])), mulLimb(h[4], r[0])));
  const __m256i mask = _mm256_set1_epi64x(int64_t(kMask26));
  if constexpr (carry == Carry::chain) {
    __m256i c;
    c = _mm256_srli_epi64(d0, 26), d0 = _mm256_and_si256(d0, mask), d1 = add64(d1, c);
    c = _mm256_srli_epi64(d1, 26), d1 = _mm256_and_si256(d1, mask), d2 = add64(d2, c);
    c = _mm256_srli_epi64(d2, 26), d2 = _mm256_and_si256(d2, mask), d3 = add64(d3, c);
    c = _mm256_srli_epi64(d3, 26), d3 = _mm256_and_si256(d3, mask), d4 = add64(d4, c);
    c = _mm256_srli_epi64(d4, 26), d4 = _mm256_and_si256(d4, mask);
    d0 = add64(d0, add64(c, _mm256_slli_epi64(c, 2)));
    c = _mm256_srli_epi64(d0, 26), d0 = _mm256_and_si256(d0, mask), d1 = add64(d1, c);
    return {{d0, d1, d2, d3, d4}};
  } else {
    // Sums below 2^58: the first pass leaves limbs below 2^35, the second below 2^26 + 2^12.
    __m256i d[5] = {d0, d1, d2, d3, d4};
    for (int pass = 0; pass < 2; pass++) {
      __m256i c[5];
#pragma GCC unroll 5
      for (int i = 0; i < 5; i++) c[i] = _mm256_srli_epi64(d[i], 26), d[i] = _mm256_and_si256(d[i], mask);
      d[0] = add64(d[0], add64(c[4], _mm256_slli_epi64(c[4], 2)));
#pragma GCC unroll 4
      for (int i = 1; i < 5; i++) d[i] = add64(d[i], c[i - 1]);
    }
    return {{d[0], d[1], d[2], d[3], d[4]}};
  }
}

TAVRIN_POLY_INLINE Lanes timesFive(const Lanes& a) {
  Lanes f;
#pragma GCC unroll 5
  for (int i = 0; i < 5; i++) f.v[i] = add64(a.v[i], _mm256_slli_epi64(a.v[i], 2));
  return f;
}

// a * b, for the powers of r.
TAVRIN_POLY_INLINE Lanes mulQuick(const Lanes& a, const Lanes& b) {
  return mulLanes<Carry::twoPasses>(a, b, timesFive(b));
}

// Lanes of a where `words` (two bits a lane) has no bit, of b where it has.
template <int words>
TAVRIN_POLY_INLINE Lanes blend(const Lanes& a, const Lanes& b) {
  Lanes x;
#pragma GCC unroll 5
  for (int i = 0; i < 5; i++) x.v[i] = _mm256_blend_epi32(a.v[i], b.v[i], words);
  return x;
}

// Lane 0 of a in every lane.
TAVRIN_POLY_INLINE Lanes firstEverywhere(const Lanes& a) {
  Lanes x;
#pragma GCC unroll 5
  for (int i = 0; i < 5; i++) x.v[i] = _mm256_permute4x64_epi64(a.v[i], 0);
  return x;
}

TAVRIN_POLY_INLINE Lanes everywhere(const Limbs& a) {
  Lanes x;
#pragma GCC unroll 5
  for (int i = 0; i < 5; i++) x.v[i] = _mm256_set1_epi64x(int64_t(a.v[i]));
  return x;
}

// The powers of r the steps need: r^8..r^5 and r^4..r^1 in lanes 0..3, and r^8 in every
// lane; in three products, each making as many powers as its lanes can.
struct Powers {
  Lanes high, low, step, step5;
};

TAVRIN_POLY_INLINE Powers powersOf(const Limbs& r) {
  Lanes r1 = everywhere(r);
  Lanes r2 = mulQuick(r1, r1);
  Lanes r43 = mulQuick(r2, blend<0xCC>(r2, r1));  // r^4 in even lanes, r^3 in odd ones
  Powers p;
  p.low = blend<0xC0>(blend<0x30>(r43, r2), r1);
  p.high = mulQuick(p.low, firstEverywhere(r43));
  p.step = firstEverywhere(p.high);
  p.step5 = timesFive(p.step);
  return p;
}

// The 2^128 bit (at 2^24 in limb 4) in the lanes whose bit `tops` holds.
TAVRIN_POLY_INLINE __m256i topBits(uint32_t tops) {
  const __m256i bits = _mm256_setr_epi64x(1, 2, 4, 8);
  __m256i on = _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(int64_t(tops)), bits), bits);
  return _mm256_and_si256(on, _mm256_set1_epi64x(int64_t(1) << 24));
}

// Adds four blocks (two 32-byte rows) to the lanes, block j to lane j, with the 2^128 bit
// where `top` holds it.
TAVRIN_POLY_INLINE void addBlocks(Lanes& acc, __m256i a, __m256i b, __m256i top) {
  const __m256i mask = _mm256_set1_epi64x(int64_t(kMask26));
  // Within each 128-bit lane the unpacks pair a's block with b's; the permutation puts the
  // four blocks' words in order.
  __m256i lo = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xD8);
  __m256i hi = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), 0xD8);
  __m256i* h = acc.v;
  h[0] = add64(h[0], _mm256_and_si256(lo, mask));
  h[1] = add64(h[1], _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask));
  h[2] = add64(h[2], _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask));
  h[3] = add64(h[3], _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask));
  h[4] = add64(h[4], _mm256_or_si256(_mm256_srli_epi64(hi, 40), top));
}

// The sum of the four lanes.
TAVRIN_POLY_INLINE uint64_t sumLanes(__m256i x) {
  __m128i s = _mm_add_epi64(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
  return uint64_t(_mm_cvtsi128_si64(s)) + uint64_t(_mm_extract_epi64(s, 1));
}

// The message's Poly1305 sum under r, before the final reduction, as w0 + 2^64 w1 + 2^128 w2.
TAVRIN_AVX2 void polySum(const PolyMessage& m, const Limbs& r, uint64_t w[3]) {
  const ptrdiff_t full = ptrdiff_t(m.fullBlocks);
  const ptrdiff_t blocks = full + ptrdiff_t(m.extras);
  const ptrdiff_t pad = (8 - blocks % 8) % 8, steps = (blocks + pad) / 8;
  if (steps == 0) {
    w[0] = w[1] = w[2] = 0;
    return;
  }
  Powers p = powersOf(r);
  // The blocks given apart, where the last step takes them: they end it.
  alignas(32) uint8_t ends[128] = {};
  uint32_t endTops = 0;
  for (size_t e = 0; e < m.extras; e++) {
    size_t at = 8 - m.extras + e;
    memcpy(ends + 16 * at, m.extra[e], 16);
    if (m.extraTop[e]) endTops |= 1u << at;
  }
  Lanes first{}, second{};
  for (ptrdiff_t step = 0; step < steps; step++) {
    ptrdiff_t at = 8 * step - pad;  // the message block in the step's first place
    __m256i row[4];
    uint32_t tops = 0xff;
    if (at >= 0 && at + 8 <= full) {
#pragma GCC unroll 4
      for (int c = 0; c < 4; c++) row[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m.full + 16 * (at + 2 * c)));
    } else {
      // Places lo .. hi - 1 of this step hold whole blocks; the pad before them, the blocks
      // given apart after them. Copied, so that nothing outside the message is read.
      ptrdiff_t lo = at < 0 ? -at : 0, hi = full - at < 8 ? full - at : 8;
      alignas(32) uint8_t part[128] = {};
      if (hi > lo) memcpy(part + 16 * lo, m.full + 16 * (at + lo), size_t(16 * (hi - lo)));
      tops = hi > lo ? ((1u << hi) - 1) & ~((1u << lo) - 1) : 0;
      if (step == steps - 1) {
        for (size_t i = 0; i < sizeof part; i++) part[i] |= ends[i];
        tops |= endTops;
      }
#pragma GCC unroll 4
      for (int c = 0; c < 4; c++) row[c] = _mm256_load_si256(reinterpret_cast<const __m256i*>(part + 32 * c));
      secureZero(part, sizeof part);
    }
    addBlocks(first, row[0], row[1], topBits(tops));
    addBlocks(second, row[2], row[3], topBits(tops >> 4));
    if (step + 1 < steps) {
      first = mulLanes(first, p.step, p.step5);
      second = mulLanes(second, p.step, p.step5);
    } else {
      first = mulLanes(first, p.high, timesFive(p.high));
      second = mulLanes(second, p.low, timesFive(p.low));
    }
  }
  Limbs sum;
#pragma GCC unroll 5
  for (int i = 0; i < 5; i++) sum.v[i] = sumLanes(add64(first.v[i], second.v[i]));
  words(sum, w[0], w[1], w[2]);
  secureZero(&sum, sizeof sum);
  secureZero(ends, sizeof ends);
}

void polyTag(const uint8_t key[32], const PolyMessage& m, uint8_t tag[16]) {
  chacha_poly::polyTag(polySum, key, m, tag);
}
void aeadTag(const uint8_t oneTimeKey[32], const uint8_t* ct, size_t len, uint8_t tag[16]) {
  chacha_poly::aeadTag(polySum, oneTimeKey, ct, len, tag);
}

}  // namespace

#if defined(TAVRIN_AVX2_EMULATED)
bool available() { return true; }
#else
namespace {

// The instructions (CPUID) and the system's saving of their registers (XCR0: the SSE and
// AVX state, bits 1 and 2), read here rather than trusted to the compiler's runtime.
bool processorHasIt() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  (void)hi;
  if ((lo & 0x06) != 0x06) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & bit_AVX2) != 0;
}

// TAVRIN_NO_AVX2 set to anything but "" or "0" asks for the library's path.
bool switchedOff() { return chacha_poly::switchedOffBy("TAVRIN_NO_AVX2"); }

}  // namespace

bool available() {
  static const bool yes = processorHasIt() && !switchedOff();
  return yes;
}
#endif

namespace {

// The first eight blocks of key stream: block 0's first half is the packet's one-time
// Poly1305 key.
struct FirstBlocks {
  alignas(32) uint8_t ks[512];
  explicit FirstBlocks(const uint32_t state[16]) { chacha8(state, 0, ks); }
  ~FirstBlocks() { secureZero(ks, sizeof ks); }
};

// Whether the tag after ct (len bytes) is the one its one-time key gives. Compared in full
// whatever differs: the time says nothing of where.
bool tagMatches(const uint8_t oneTimeKey[32], const uint8_t* ct, size_t len) {
  uint8_t tag[16];
  aeadTag(oneTimeKey, ct, len, tag);
  return constantTimeEqual(tag, ct + len, sizeof tag);
}

}  // namespace

void seal(const uint8_t key[32], uint64_t counter, const uint8_t* in, size_t len, uint8_t* out) {
  uint32_t state[16];
  initialState(key, counter, state);
  FirstBlocks first(state);
  chachaXor(state, first.ks, in, len, out);
  aeadTag(first.ks, out, len, out + len);
  secureZero(state, sizeof state);
}

bool open(const uint8_t key[32], uint64_t counter, const uint8_t* in, size_t len, uint8_t* out) {
  if (len < 16) return false;
  size_t plen = len - 16;
  uint32_t state[16];
  initialState(key, counter, state);
  FirstBlocks first(state);
  bool ok = tagMatches(first.ks, in, plen);
  if (ok) chachaXor(state, first.ks, in, plen, out);
  secureZero(state, sizeof state);
  return ok;
}

void sealTwo(const uint8_t key[32], const AeadPacket& a, const AeadPacket& b) {
  seal(key, a.counter, a.in, a.len, a.out);
  seal(key, b.counter, b.in, b.len, b.out);
}

void openTwo(const uint8_t key[32], const AeadPacket& a, const AeadPacket& b, bool ok[2]) {
  ok[0] = open(key, a.counter, a.in, a.len, a.out);
  ok[1] = open(key, b.counter, b.in, b.len, b.out);
}

void poly1305(const uint8_t key[32], const uint8_t* msg, size_t len, uint8_t tag[16]) {
  PolyMessage m;
  m.full = msg, m.fullBlocks = len / 16;
  if (len % 16) {
    memcpy(m.extra[0], msg + 16 * m.fullBlocks, len % 16);
    m.extra[0][len % 16] = 1;  // a short last block ends with a one byte instead of the 2^128 bit
    m.extras = 1;
  }
  polyTag(key, m, tag);
}

#else  // other architectures: the library's path serves (the emulated build runs anywhere)

bool available() { return false; }
void seal(const uint8_t*, uint64_t, const uint8_t*, size_t, uint8_t*) { std::abort(); }
bool open(const uint8_t*, uint64_t, const uint8_t*, size_t, uint8_t*) { std::abort(); }
void sealTwo(const uint8_t*, const AeadPacket&, const AeadPacket&) { std::abort(); }
void openTwo(const uint8_t*, const AeadPacket&, const AeadPacket&, bool*) { std::abort(); }
void poly1305(const uint8_t*, const uint8_t*, size_t, uint8_t*) { std::abort(); }

#endif

}  // namespace

#if defined(TAVRIN_AVX2_EMULATED)
namespace tavrin::avx2 {
extern const Functions emulated = {"emulated", emulation::available, emulation::seal, emulation::open,
                                   emulation::sealTwo, emulation::openTwo, emulation::poly1305};
}  // namespace tavrin::avx2
#else
namespace tavrin::avx2 {
extern const Functions native = {"native", available, seal, open, sealTwo, openTwo, poly1305};
}  // namespace tavrin::avx2
#endif
