#include "util/chacha_poly_avx512.h"

#include <cstdlib>
#include <cstring>

#include "util/chacha_poly_scalar.h"
#include "util/crypto.h"

// This unit is built twice. As the product has it, for x86-64 processors with AVX-512. And,
// for the tests and the fuzz target only (tests/CMakeLists.txt), with TAVRIN_AVX512_EMULATED
// over SIMDe, which carries out the same intrinsics in portable code: the same functions, in
// namespace `emulation` and as the table `emulated`, run on any processor.
#if defined(TAVRIN_AVX512_EMULATED)
#define TAVRIN_AVX512_CODE 1
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>
#elif defined(__x86_64__)
#define TAVRIN_AVX512_CODE 1
#include <cpuid.h>
// GCC 12 reports its own AVX-512 intrinsics' "undefined" source operands as uninitialised
// wherever they are inlined (its bug 105593, mended in GCC 13); the warning points into the
// header, so it is kept off there and nowhere else.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

#if defined(TAVRIN_AVX512_EMULATED)
namespace tavrin::avx512::emulation {
#else
namespace tavrin::avx512 {
#endif

#if defined(TAVRIN_AVX512_CODE)

namespace {

#if defined(TAVRIN_AVX512_EMULATED)
#define TAVRIN_AVX512
using Mask8 = simde__mmask8;
using Mask64 = simde__mmask64;

// SIMDe has no masked byte or word moves; these touch only the enabled lanes, as the
// instructions do, so that AddressSanitizer sees an enabled lane outside its buffer, and
// never a disabled one (which may lie outside any object: its address is made as a number).
uintptr_t lane(const void* p, size_t offset) { return uintptr_t(p) + uintptr_t(offset); }

__m512i maskedLoadBytes(Mask64 m, const void* p) {
  alignas(64) uint8_t v[64] = {};
  for (size_t i = 0; i < 64; i++)
    if (m >> i & 1) v[i] = *reinterpret_cast<const uint8_t*>(lane(p, i));
  return _mm512_load_si512(v);
}
void maskedStoreBytes(void* p, Mask64 m, __m512i x) {
  alignas(64) uint8_t v[64];
  _mm512_store_si512(v, x);
  for (size_t i = 0; i < 64; i++)
    if (m >> i & 1) *reinterpret_cast<uint8_t*>(lane(p, i)) = v[i];
}
__m512i maskedLoadWords(Mask8 m, const void* p) {
  alignas(64) uint64_t v[8] = {};
  for (size_t i = 0; i < 8; i++)
    if (m >> i & 1) memcpy(&v[i], reinterpret_cast<const void*>(lane(p, 8 * i)), 8);
  return _mm512_load_si512(v);
}
uint64_t sumLanes(__m512i x) {
  alignas(64) uint64_t v[8];
  _mm512_store_si512(v, x);
  uint64_t sum = 0;
  for (uint64_t w : v) sum += w;
  return sum;
}
#else
// Only the functions that use the instructions are built for them; the process runs them
// only after available() has said yes.
#define TAVRIN_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
using Mask8 = __mmask8;
using Mask64 = __mmask64;

TAVRIN_AVX512 inline __m512i maskedLoadBytes(Mask64 m, const void* p) { return _mm512_maskz_loadu_epi8(m, p); }
TAVRIN_AVX512 inline void maskedStoreBytes(void* p, Mask64 m, __m512i x) { _mm512_mask_storeu_epi8(p, m, x); }
TAVRIN_AVX512 inline __m512i maskedLoadWords(Mask8 m, const void* p) { return _mm512_maskz_loadu_epi64(m, p); }
TAVRIN_AVX512 inline uint64_t sumLanes(__m512i x) { return uint64_t(_mm512_reduce_add_epi64(x)); }
#endif

using chacha_poly::initialState;
using chacha_poly::kMask26;
using chacha_poly::Limbs;
using chacha_poly::PolyMessage;
using chacha_poly::words;

// ---- ChaCha20, eight or sixteen blocks at a time: vector x[w] holds word w of each ----

TAVRIN_AVX512 inline __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
TAVRIN_AVX512 inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
TAVRIN_AVX512 inline __m512i xorV(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }
TAVRIN_AVX512 inline __m256i xorV(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
template <int N>
TAVRIN_AVX512 inline __m512i rotl(__m512i x) {
  return _mm512_rol_epi32(x, N);
}
template <int N>
TAVRIN_AVX512 inline __m256i rotl(__m256i x) {
  return _mm256_rol_epi32(x, N);
}

template <class V>
TAVRIN_AVX512 inline void quarterRound(V& a, V& b, V& c, V& d) {
  a = add(a, b), d = rotl<16>(xorV(d, a));
  c = add(c, d), b = rotl<12>(xorV(b, c));
  a = add(a, b), d = rotl<8>(xorV(d, a));
  c = add(c, d), b = rotl<7>(xorV(b, c));
}

// The twenty rounds and the final addition of the input.
template <class V>
TAVRIN_AVX512 inline void chachaCore(const V s[16], V x[16]) {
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
}

TAVRIN_AVX512 inline __m512i unpackLo32(__m512i a, __m512i b) { return _mm512_unpacklo_epi32(a, b); }
TAVRIN_AVX512 inline __m256i unpackLo32(__m256i a, __m256i b) { return _mm256_unpacklo_epi32(a, b); }
TAVRIN_AVX512 inline __m512i unpackHi32(__m512i a, __m512i b) { return _mm512_unpackhi_epi32(a, b); }
TAVRIN_AVX512 inline __m256i unpackHi32(__m256i a, __m256i b) { return _mm256_unpackhi_epi32(a, b); }
TAVRIN_AVX512 inline __m512i unpackLo64(__m512i a, __m512i b) { return _mm512_unpacklo_epi64(a, b); }
TAVRIN_AVX512 inline __m256i unpackLo64(__m256i a, __m256i b) { return _mm256_unpacklo_epi64(a, b); }
TAVRIN_AVX512 inline __m512i unpackHi64(__m512i a, __m512i b) { return _mm512_unpackhi_epi64(a, b); }
TAVRIN_AVX512 inline __m256i unpackHi64(__m256i a, __m256i b) { return _mm256_unpackhi_epi64(a, b); }

// From word-major towards block-major, within each 128-bit lane: pairs of words first (lane L
// of p[w] holds words w and w+1 of blocks 4L and 4L+1, of q[w] of blocks 4L+2 and 4L+3), then
// groups of four words: lane L of quad[g][r] holds words 4g..4g+3 of block 4L+r.
template <class V>
TAVRIN_AVX512 inline void toQuads(const V x[16], V quad[4][4]) {
  V p[16], q[16];
  for (int w = 0; w < 16; w += 2) {
    p[w] = unpackLo32(x[w], x[w + 1]);
    q[w] = unpackHi32(x[w], x[w + 1]);
  }
  for (int g = 0; g < 4; g++) {
    int w = 4 * g;
    quad[g][0] = unpackLo64(p[w], p[w + 2]);
    quad[g][1] = unpackHi64(p[w], p[w + 2]);
    quad[g][2] = unpackLo64(q[w], q[w + 2]);
    quad[g][3] = unpackHi64(q[w], q[w + 2]);
  }
}

// Sixteen key stream blocks from the input states of their lanes into ks (1024 bytes), as
// they lie in memory.
TAVRIN_AVX512 void chacha16From(const __m512i s[16], uint8_t* ks) {
  __m512i x[16];
  chachaCore(s, x);
  __m512i quad[4][4];
  toQuads(x, quad);
  // Whole blocks: block 4L+r is lane L of quad[0..3][r].
  for (int r = 0; r < 4; r++) {
    __m512i abLo = _mm512_shuffle_i32x4(quad[0][r], quad[1][r], 0x88);
    __m512i abHi = _mm512_shuffle_i32x4(quad[0][r], quad[1][r], 0xdd);
    __m512i cdLo = _mm512_shuffle_i32x4(quad[2][r], quad[3][r], 0x88);
    __m512i cdHi = _mm512_shuffle_i32x4(quad[2][r], quad[3][r], 0xdd);
    _mm512_store_si512(ks + 64 * r, _mm512_shuffle_i32x4(abLo, cdLo, 0x88));
    _mm512_store_si512(ks + 64 * (4 + r), _mm512_shuffle_i32x4(abHi, cdHi, 0x88));
    _mm512_store_si512(ks + 64 * (8 + r), _mm512_shuffle_i32x4(abLo, cdLo, 0xdd));
    _mm512_store_si512(ks + 64 * (12 + r), _mm512_shuffle_i32x4(abHi, cdHi, 0xdd));
  }
}

// Blocks first .. first + 15 of one state.
TAVRIN_AVX512 void chacha16(const uint32_t state[16], uint32_t first, uint8_t* ks) {
  __m512i s[16];
  for (int i = 0; i < 16; i++) s[i] = _mm512_set1_epi32(int(state[i]));
  s[12] = _mm512_add_epi32(_mm512_set1_epi32(int(first)),
                           _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  chacha16From(s, ks);
}

// Blocks 16 .. 23 of two states in one step: a's in ks[0, 512), b's in ks[512, 1024).
TAVRIN_AVX512 void chachaTails(const uint32_t a[16], const uint32_t b[16], uint8_t* ks) {
  __m512i s[16];
  for (int i = 0; i < 16; i++)
    s[i] = _mm512_mask_blend_epi32(0xff00, _mm512_set1_epi32(int(a[i])), _mm512_set1_epi32(int(b[i])));
  s[12] = _mm512_add_epi32(_mm512_set1_epi32(16),
                           _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7));
  chacha16From(s, ks);
}

// Blocks first .. first + 7 into ks (512 bytes): half the work, for what a packet's tail needs.
TAVRIN_AVX512 void chacha8(const uint32_t state[16], uint32_t first, uint8_t* ks) {
  __m256i s[16], x[16];
  for (int i = 0; i < 16; i++) s[i] = _mm256_set1_epi32(int(state[i]));
  s[12] = _mm256_add_epi32(_mm256_set1_epi32(int(first)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  chachaCore(s, x);
  __m256i quad[4][4];
  toQuads(x, quad);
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

// Up to sixteen blocks from `first`, in the narrower steps when eight will do; how many.
size_t keyStream(const uint32_t state[16], size_t first, size_t wanted, uint8_t* ks) {
  if (wanted <= 8) {
    chacha8(state, uint32_t(first), ks);
    return 8;
  }
  chacha16(state, uint32_t(first), ks);
  return 16;
}

// XORs len bytes with the key stream from block 1 on (block 0 is the one-time key). ks0
// holds blocks 0 .. made0 - 1, already made; `tail`, when given, the eight after them.
TAVRIN_AVX512 void chachaXor(const uint32_t state[16], const uint8_t* ks0, size_t made0,
                             const uint8_t* tail, const uint8_t* in, size_t len, uint8_t* out) {
  size_t blocks = 1 + (len + 63) / 64;
  alignas(64) uint8_t more[1024];
  const uint8_t* ks = ks0;
  size_t base = 0, made = made0;
  for (size_t b = 1; b < blocks; b++) {
    if (b == base + made) {
      bool given = tail && base == 0;
      base = b;
      made = given ? 8 : keyStream(state, base, blocks - base, more);
      ks = given ? tail : more;
    }
    size_t off = (b - 1) * 64, n = len - off;
    const uint8_t* k = ks + 64 * (b - base);
    if (n >= 64) {
      _mm512_storeu_si512(out + off, _mm512_xor_si512(_mm512_loadu_si512(in + off), _mm512_load_si512(k)));
    } else {
      Mask64 m = (Mask64(1) << n) - 1;
      __m512i v = _mm512_xor_si512(maskedLoadBytes(m, in + off), _mm512_load_si512(k));
      maskedStoreBytes(out + off, m, v);
    }
  }
  if (ks == more) secureZero(more, sizeof more);
}

// ---- Poly1305 on eight lanes in radix 2^26: five limbs, products in 64 bits ----
//
// The message is padded in front with zero blocks (value 0, no 2^128 bit, so they add
// nothing) to a whole number of sixteen-block steps. Each step's first eight blocks go to one
// set of lanes and its last eight to another: two independent chains, each lane multiplied
// by r^16 per step, so a step waits for one multiplication, not two. After the last step,
// the block in lane j of the first set is multiplied by r^(16 - j) and that of the second by
// r^(8 - j), and all sixteen lanes summed: each block has then been multiplied by r to the
// number of blocks from it to the end, as Poly1305's Horner form does.

// The helpers below are forced inline so that the lanes stay in registers.
#define TAVRIN_POLY_INLINE TAVRIN_AVX512 inline __attribute__((always_inline))

// Eight numbers: v[i] holds limb i of each lane.
struct Lanes {
  __m512i v[5];
};

TAVRIN_POLY_INLINE __m512i mulLimb(__m512i a, __m512i b) { return _mm512_mul_epu32(a, b); }

// How a product's limbs are brought back near 26 bits: a chain from limb to limb (fewest
// instructions: for the steps, which the multiplier's throughput bounds), or two passes over
// all limbs at once (shortest wait: for the powers of r, which form a chain of products).
// Either leaves every limb below 2^26 + 2^12.
enum class Carry { chain, twoPasses };

// a * b mod 2^130 - 5 per lane, given b5 = 5 b.
template <Carry carry = Carry::chain>
TAVRIN_POLY_INLINE Lanes mulLanes(const Lanes& a, const Lanes& b, const Lanes& b5) {
  const __m512i *h = a.v, *r = b.v, *s = b5.v;
  __m512i d0 = _mm512_add_epi64(
      _mm512_add_epi64(mulLimb(h[0], r[0]), mulLimb(h[1], s[4])),
      _mm512_add_epi64(_mm512_add_epi64(mulLimb(h[2], s[3]), mulLimb(h[3], s[2])), mulLimb(h[4], s[1])));
  __m512i d1 = _mm512_add_epi64(
      _mm512_add_epi64(mulLimb(h[0], r[1]), mulLimb(h[1], r[0])),
      _mm512_add_epi64(_mm512_add_epi64(mulLimb(h[2], s[4]), mulLimb(h[3], s[3])), mulLimb(h[4], s[2])));
  __m512i d2 = _mm512_add_epi64(
      _mm512_add_epi64(mulLimb(h[0], r[2]), mulLimb(h[1], r[1])),
      _mm512_add_epi64(_mm512_add_epi64(mulLimb(h[2], r[0]), mulLimb(h[3], s[4])), mulLimb(h[4], s[3])));
  __m512i d3 = _mm512_add_epi64(
      _mm512_add_epi64(mulLimb(h[0], r[3]), mulLimb(h[1], r[2])),
      _mm512_add_epi64(_mm512_add_epi64(mulLimb(h[2], r[1]), mulLimb(h[3], r[0])), mulLimb(h[4], s[4])));
  __m512i d4 = _mm512_add_epi64(
      _mm512_add_epi64(mulLimb(h[0], r[4]), mulLimb(h[1], r[3])),
      _mm512_add_epi64(_mm512_add_epi64(mulLimb(h[2], r[2]), mulLimb(h[3], r[1])), mulLimb(h[4], r[0])));
  const __m512i mask = _mm512_set1_epi64(kMask26);
  if constexpr (carry == Carry::chain) {
    __m512i c;
    c = _mm512_srli_epi64(d0, 26), d0 = _mm512_and_si512(d0, mask), d1 = _mm512_add_epi64(d1, c);
    c = _mm512_srli_epi64(d1, 26), d1 = _mm512_and_si512(d1, mask), d2 = _mm512_add_epi64(d2, c);
    c = _mm512_srli_epi64(d2, 26), d2 = _mm512_and_si512(d2, mask), d3 = _mm512_add_epi64(d3, c);
    c = _mm512_srli_epi64(d3, 26), d3 = _mm512_and_si512(d3, mask), d4 = _mm512_add_epi64(d4, c);
    c = _mm512_srli_epi64(d4, 26), d4 = _mm512_and_si512(d4, mask);
    d0 = _mm512_add_epi64(d0, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
    c = _mm512_srli_epi64(d0, 26), d0 = _mm512_and_si512(d0, mask), d1 = _mm512_add_epi64(d1, c);
    return {{d0, d1, d2, d3, d4}};
  } else {
    // Sums below 2^58: the first pass leaves limbs below 2^35, the second below 2^26 + 2^12.
    __m512i d[5] = {d0, d1, d2, d3, d4};
    for (int pass = 0; pass < 2; pass++) {
      __m512i c[5];
#pragma GCC unroll 5
      for (int i = 0; i < 5; i++) c[i] = _mm512_srli_epi64(d[i], 26), d[i] = _mm512_and_si512(d[i], mask);
      d[0] = _mm512_add_epi64(d[0], _mm512_add_epi64(c[4], _mm512_slli_epi64(c[4], 2)));
#pragma GCC unroll 4
      for (int i = 1; i < 5; i++) d[i] = _mm512_add_epi64(d[i], c[i - 1]);
    }
    return {{d[0], d[1], d[2], d[3], d[4]}};
  }
}

TAVRIN_POLY_INLINE Lanes timesFive(const Lanes& a) {
  Lanes f;
#pragma GCC unroll 5
  for (int i = 0; i < 5; i++) f.v[i] = _mm512_add_epi64(a.v[i], _mm512_slli_epi64(a.v[i], 2));
  return f;
}

// a * b, for the powers of r.
TAVRIN_POLY_INLINE Lanes mulQuick(const Lanes& a, const Lanes& b) {
  return mulLanes<Carry::twoPasses>(a, b, timesFive(b));
}

// Lanes of a where mask has no bit, of b where it has.
TAVRIN_POLY_INLINE Lanes blend(Mask8 mask, const Lanes& a, const Lanes& b) {
  Lanes x;
#pragma GCC unroll 5
  for (int i = 0; i < 5; i++) x.v[i] = _mm512_mask_blend_epi64(mask, a.v[i], b.v[i]);
  return x;
}

// Lane 0 of a in every lane.
TAVRIN_POLY_INLINE Lanes firstEverywhere(const Lanes& a) {
  Lanes x;
#pragma GCC unroll 5
  for (int i = 0; i < 5; i++) x.v[i] = _mm512_permutexvar_epi64(_mm512_setzero_si512(), a.v[i]);
  return x;
}

TAVRIN_POLY_INLINE Lanes everywhere(const Limbs& a) {
  Lanes x;
#pragma GCC unroll 5
  for (int i = 0; i < 5; i++) x.v[i] = _mm512_set1_epi64(int64_t(a.v[i]));
  return x;
}

// The powers of r the steps need: r^16..r^9 and r^8..r^1 in lanes 0..7, and r^16 in every
// lane; in four products, each making as many powers as its lanes can.
struct Powers {
  Lanes high, low, step, step5;
};

TAVRIN_POLY_INLINE Powers powersOf(const Limbs& r) {
  Lanes r1 = everywhere(r);
  Lanes r2 = mulQuick(r1, r1);
  Lanes r43 = mulQuick(r2, blend(0xAA, r2, r1));  // r^4 in even lanes, r^3 in odd ones
  Lanes r4321 = blend(0x88, blend(0x44, r43, r2), r1);
  Lanes r8765 = mulQuick(r4321, firstEverywhere(r43));
  Powers p;
  p.low = blend(0xF0, r8765, r4321);
  p.high = mulQuick(p.low, firstEverywhere(r8765));
  p.step = firstEverywhere(p.high);
  p.step5 = timesFive(p.step);
  return p;
}

// Adds eight blocks (two 64-byte rows) to the lanes, block j to lane j, with the 2^128 bit
// where `top` holds it.
TAVRIN_POLY_INLINE void addBlocks(Lanes& acc, __m512i a, __m512i b, __m512i top) {
  const __m512i lowWords = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  const __m512i highWords = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  const __m512i mask = _mm512_set1_epi64(kMask26);
  __m512i lo = _mm512_permutex2var_epi64(a, lowWords, b);
  __m512i hi = _mm512_permutex2var_epi64(a, highWords, b);
  __m512i* h = acc.v;
  h[0] = _mm512_add_epi64(h[0], _mm512_and_si512(lo, mask));
  h[1] = _mm512_add_epi64(h[1], _mm512_and_si512(_mm512_srli_epi64(lo, 26), mask));
  h[2] = _mm512_add_epi64(
      h[2], _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 52), _mm512_slli_epi64(hi, 12)), mask));
  h[3] = _mm512_add_epi64(h[3], _mm512_and_si512(_mm512_srli_epi64(hi, 14), mask));
  h[4] = _mm512_add_epi64(h[4], _mm512_or_si512(_mm512_srli_epi64(hi, 40), top));
}

// The 64-bit words of `base` + offset that `words` selects, zero elsewhere. The words left out
// are not read, so the row may reach past either end of the message; the address is made as a
// number for the same reason.
TAVRIN_POLY_INLINE __m512i loadWords(const uint8_t* base, ptrdiff_t offset, Mask8 words) {
  return maskedLoadWords(words, reinterpret_cast<const void*>(uintptr_t(base) + uintptr_t(offset)));
}

// The message's Poly1305 sum under r, before the final reduction, as w0 + 2^64 w1 + 2^128 w2.
TAVRIN_AVX512 void polySum(const PolyMessage& m, const Limbs& r, uint64_t w[3]) {
  const ptrdiff_t full = ptrdiff_t(m.fullBlocks);
  const ptrdiff_t blocks = full + ptrdiff_t(m.extras);
  const ptrdiff_t pad = (16 - blocks % 16) % 16, steps = (blocks + pad) / 16;
  if (steps == 0) {
    w[0] = w[1] = w[2] = 0;
    return;
  }
  Powers p = powersOf(r);
  // The blocks given apart, where the last step takes them: they end it.
  alignas(64) uint8_t ends[256] = {};
  uint32_t endTops = 0;
  for (size_t e = 0; e < m.extras; e++) {
    size_t at = 16 - m.extras + e;
    memcpy(ends + 16 * at, m.extra[e], 16);
    if (m.extraTop[e]) endTops |= 1u << at;
  }
  const __m512i top = _mm512_set1_epi64(int64_t(1) << 24);
  Lanes first{}, second{};
  for (ptrdiff_t step = 0; step < steps; step++) {
    ptrdiff_t at = 16 * step - pad;  // the message block in the step's first place
    __m512i row[4];
    uint32_t tops = 0xffff;
    if (at >= 0 && at + 16 <= full) {
#pragma GCC unroll 4
      for (int c = 0; c < 4; c++) row[c] = _mm512_loadu_si512(m.full + 16 * (at + 4 * c));
    } else {
      // Places lo .. hi - 1 of this step hold whole blocks; the pad before them, the blocks
      // given apart after them.
      ptrdiff_t lo = at < 0 ? -at : 0, hi = full - at < 16 ? full - at : 16;
      uint64_t fullWords = hi > lo ? ((uint64_t(1) << (2 * hi)) - 1) & ~((uint64_t(1) << (2 * lo)) - 1) : 0;
      tops = hi > lo ? ((1u << hi) - 1) & ~((1u << lo) - 1) : 0;
#pragma GCC unroll 4
      for (int c = 0; c < 4; c++) row[c] = loadWords(m.full, 16 * (at + 4 * c), Mask8(fullWords >> (8 * c)));
      if (step == steps - 1) {
#pragma GCC unroll 4
        for (int c = 0; c < 4; c++) row[c] = _mm512_or_si512(row[c], _mm512_load_si512(ends + 64 * c));
        tops |= endTops;
      }
    }
    addBlocks(first, row[0], row[1], _mm512_maskz_mov_epi64(Mask8(tops), top));
    addBlocks(second, row[2], row[3], _mm512_maskz_mov_epi64(Mask8(tops >> 8), top));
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
  for (int i = 0; i < 5; i++) sum.v[i] = sumLanes(_mm512_add_epi64(first.v[i], second.v[i]));
  words(sum, w[0], w[1], w[2]);
  secureZero(&sum, sizeof sum);
}

void polyTag(const uint8_t key[32], const PolyMessage& m, uint8_t tag[16]) {
  chacha_poly::polyTag(polySum, key, m, tag);
}
void aeadTag(const uint8_t oneTimeKey[32], const uint8_t* ct, size_t len, uint8_t tag[16]) {
  chacha_poly::aeadTag(polySum, oneTimeKey, ct, len, tag);
}

}  // namespace

#if defined(TAVRIN_AVX512_EMULATED)
bool available() { return true; }
#else
namespace {

// The instructions (CPUID) and the system's saving of their registers (XCR0), read here
// rather than trusted to the compiler's runtime.
bool processorHasIt() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return false;
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  (void)hi;
  // SSE and AVX state (bits 1, 2); the mask registers and both parts of the wider vector
  // state (bits 5, 6, 7), except on macOS, which saves those from a thread's first AVX-512
  // instruction on and leaves their bits clear until then.
#if defined(__APPLE__)
  const uint32_t wanted = 0x06;
#else
  const uint32_t wanted = 0xe6;
#endif
  if ((lo & wanted) != wanted) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & bit_AVX512F) && (b & bit_AVX512BW) && (b & bit_AVX512VL);
}

// TAVRIN_NO_AVX512 set to anything but "" or "0" asks for the library's path.
bool switchedOff() { return chacha_poly::switchedOffBy("TAVRIN_NO_AVX512"); }

}  // namespace

bool available() {
  static const bool yes = processorHasIt() && !switchedOff();
  return yes;
}
#endif

namespace {

// The first blocks of key stream: block 0's first half is the packet's one-time Poly1305 key.
struct FirstBlocks {
  alignas(64) uint8_t ks[1024];
  size_t made;
  FirstBlocks(const uint32_t state[16], size_t len) : made(keyStream(state, 0, 1 + (len + 63) / 64, ks)) {}
  ~FirstBlocks() { secureZero(ks, sizeof ks); }
};

// Whether the tag after ct (len bytes) is the one its one-time key gives. Compared in full
// whatever differs: the time says nothing of where.
bool tagMatches(const uint8_t oneTimeKey[32], const uint8_t* ct, size_t len) {
  uint8_t tag[16];
  aeadTag(oneTimeKey, ct, len, tag);
  return constantTimeEqual(tag, ct + len, sizeof tag);
}

// Whether both packets need 17 to 24 blocks of key stream, as full-size packets do: their
// blocks past the sixteenth then come from one sixteen-lane step rather than two eight-lane
// ones, which cost about as much each.
bool pairable(size_t lenA, size_t lenB) {
  auto blocks = [](size_t len) { return 1 + (len + 63) / 64; };
  return blocks(lenA) > 16 && blocks(lenA) <= 24 && blocks(lenB) > 16 && blocks(lenB) <= 24;
}

}  // namespace

void seal(const uint8_t key[32], uint64_t counter, const uint8_t* in, size_t len, uint8_t* out) {
  uint32_t state[16];
  initialState(key, counter, state);
  FirstBlocks first(state, len);
  chachaXor(state, first.ks, first.made, nullptr, in, len, out);
  aeadTag(first.ks, out, len, out + len);
  secureZero(state, sizeof state);
}

bool open(const uint8_t key[32], uint64_t counter, const uint8_t* in, size_t len, uint8_t* out) {
  if (len < 16) return false;
  size_t plen = len - 16;
  uint32_t state[16];
  initialState(key, counter, state);
  FirstBlocks first(state, plen);
  bool ok = tagMatches(first.ks, in, plen);
  if (ok) chachaXor(state, first.ks, first.made, nullptr, in, plen, out);
  secureZero(state, sizeof state);
  return ok;
}

void sealTwo(const uint8_t key[32], const AeadPacket& a, const AeadPacket& b) {
  if (!pairable(a.len, b.len)) {
    seal(key, a.counter, a.in, a.len, a.out);
    seal(key, b.counter, b.in, b.len, b.out);
    return;
  }
  uint32_t sa[16], sb[16];
  initialState(key, a.counter, sa);
  initialState(key, b.counter, sb);
  FirstBlocks fa(sa, a.len), fb(sb, b.len);
  alignas(64) uint8_t tails[1024];
  chachaTails(sa, sb, tails);
  chachaXor(sa, fa.ks, fa.made, tails, a.in, a.len, a.out);
  chachaXor(sb, fb.ks, fb.made, tails + 512, b.in, b.len, b.out);
  aeadTag(fa.ks, a.out, a.len, a.out + a.len);
  aeadTag(fb.ks, b.out, b.len, b.out + b.len);
  secureZero(tails, sizeof tails);
  secureZero(sa, sizeof sa);
  secureZero(sb, sizeof sb);
}

void openTwo(const uint8_t key[32], const AeadPacket& a, const AeadPacket& b, bool ok[2]) {
  if (a.len < 16 || b.len < 16 || !pairable(a.len - 16, b.len - 16)) {
    ok[0] = open(key, a.counter, a.in, a.len, a.out);
    ok[1] = open(key, b.counter, b.in, b.len, b.out);
    return;
  }
  size_t plenA = a.len - 16, plenB = b.len - 16;
  uint32_t sa[16], sb[16];
  initialState(key, a.counter, sa);
  initialState(key, b.counter, sb);
  FirstBlocks fa(sa, plenA), fb(sb, plenB);
  ok[0] = tagMatches(fa.ks, a.in, plenA);
  ok[1] = tagMatches(fb.ks, b.in, plenB);
  if (ok[0] || ok[1]) {
    alignas(64) uint8_t tails[1024];
    chachaTails(sa, sb, tails);
    if (ok[0]) chachaXor(sa, fa.ks, fa.made, tails, a.in, plenA, a.out);
    if (ok[1]) chachaXor(sb, fb.ks, fb.made, tails + 512, b.in, plenB, b.out);
    secureZero(tails, sizeof tails);
  }
  secureZero(sa, sizeof sa);
  secureZero(sb, sizeof sb);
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

#if defined(TAVRIN_AVX512_EMULATED)
namespace tavrin::avx512 {
extern const Functions emulated = {"emulated", emulation::available, emulation::seal, emulation::open,
                                   emulation::sealTwo, emulation::openTwo, emulation::poly1305};
}  // namespace tavrin::avx512
#else
namespace tavrin::avx512 {
extern const Functions native = {"native", available, seal, open, sealTwo, openTwo, poly1305};
}  // namespace tavrin::avx512
#endif
