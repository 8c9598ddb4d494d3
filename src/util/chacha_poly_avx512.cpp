#include "util/chacha_poly_avx512.h"

#include <cstdlib>
#include <cstring>

#include "util/crypto.h"

#if defined(__x86_64__)
// GCC 12 reports its own AVX-512 intrinsics' "undefined" source operands as uninitialised
// wherever they are inlined (its bug 105593, mended in GCC 13).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif

namespace tavrin::avx512 {

#if defined(__x86_64__)

namespace {

// Only the functions that use the instructions are built for them; the process runs them
// only after available() has said yes.
#define TAVRIN_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))

// x86-64 is little-endian, as both algorithms' byte order is.
uint64_t le64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
uint32_t le32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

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
      __mmask64 m = (__mmask64(1) << n) - 1;
      __m512i v = _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, in + off), _mm512_load_si512(k));
      _mm512_mask_storeu_epi8(out + off, m, v);
    }
  }
  if (ks == more) secureZero(more, sizeof more);
}

void initialState(const uint8_t key[32], uint64_t counter, uint32_t state[16]) {
  state[0] = 0x61707865, state[1] = 0x3320646e, state[2] = 0x79622d32, state[3] = 0x6b206574;
  for (int i = 0; i < 8; i++) state[4 + i] = le32(key + 4 * i);
  state[12] = 0;  // block counter: set per block
  state[13] = 0;
  state[14] = uint32_t(counter);
  state[15] = uint32_t(counter >> 32);
}

// ---- Poly1305 in radix 2^26: five limbs, products in 64 bits ----

constexpr uint64_t kMask26 = (uint64_t(1) << 26) - 1;

struct Limbs {
  uint64_t v[5];
};

// The 130-bit number lo + 2^64 hi + 2^128 top in limbs.
Limbs toLimbs(uint64_t lo, uint64_t hi, uint64_t top) {
  return {{lo & kMask26, (lo >> 26) & kMask26, ((lo >> 52) | (hi << 12)) & kMask26,
           (hi >> 14) & kMask26, (hi >> 40) | (top << 24)}};
}

using U128 = unsigned __int128;

// The value of limbs (each may sit a little above 2^26) as w0 + 2^64 w1 + 2^128 w2.
void words(const Limbs& h, uint64_t& w0, uint64_t& w1, uint64_t& w2) {
  U128 acc = U128(h.v[0]) + (U128(h.v[1]) << 26) + (U128(h.v[2]) << 52);
  w0 = uint64_t(acc);
  acc = (acc >> 64) + (U128(h.v[3]) << 14) + (U128(h.v[4]) << 40);
  w1 = uint64_t(acc), w2 = uint64_t(acc >> 64);
}

// ---- Poly1305 one block at a time in radix 2^44: three limbs (44, 44 and 42 bits), products
// in 128 bits: a third of the multiplications of radix 2^26, for the powers of r each packet
// needs anew and for the blocks past the last eight ----

constexpr uint64_t kMask44 = (uint64_t(1) << 44) - 1, kMask42 = (uint64_t(1) << 42) - 1;

struct Wide {
  uint64_t v[3];
};

// w0 + 2^64 w1 + 2^128 w2 in limbs.
Wide toWide(uint64_t w0, uint64_t w1, uint64_t w2) {
  return {{w0 & kMask44, ((w0 >> 44) | (w1 << 20)) & kMask44, (w1 >> 24) | (w2 << 40)}};
}

void words(const Wide& h, uint64_t& w0, uint64_t& w1, uint64_t& w2) {
  U128 t = U128(h.v[0]) + (U128(h.v[1]) << 44);
  w0 = uint64_t(t);
  t = (t >> 64) + (U128(h.v[2]) << 24);
  w1 = uint64_t(t), w2 = uint64_t(t >> 64);
}

Limbs toLimbs(const Wide& h) {
  uint64_t w0, w1, w2;
  words(h, w0, w1, w2);
  return toLimbs(w0, w1, w2);
}

// a * b mod 2^130 - 5. Products that reach 2^132 come back times 20 (2^132 = 4 * 2^130).
Wide mulWide(const Wide& a, const Wide& b) {
  const uint64_t *x = a.v, *y = b.v;
  uint64_t s1 = y[1] * 20, s2 = y[2] * 20;
  U128 d0 = U128(x[0]) * y[0] + U128(x[1]) * s2 + U128(x[2]) * s1;
  U128 d1 = U128(x[0]) * y[1] + U128(x[1]) * y[0] + U128(x[2]) * s2;
  U128 d2 = U128(x[0]) * y[2] + U128(x[1]) * y[1] + U128(x[2]) * y[0];
  uint64_t h0 = uint64_t(d0) & kMask44;
  d1 += d0 >> 44;
  uint64_t h1 = uint64_t(d1) & kMask44;
  d2 += d1 >> 44;
  uint64_t h2 = uint64_t(d2) & kMask42;
  uint64_t c = uint64_t(d2 >> 42);
  h0 += c * 5;
  h1 += h0 >> 44;
  h0 &= kMask44;
  return {{h0, h1, h2}};
}

void polyBlock(Wide& h, const Wide& r, const uint8_t block[16], uint64_t top) {
  Wide m = toWide(le64(block), le64(block + 8), top);
  for (int i = 0; i < 3; i++) h.v[i] += m.v[i];
  h = mulWide(h, r);
}

TAVRIN_AVX512 inline __m512i mulLimb(__m512i a, __m512i b) { return _mm512_mul_epu32(a, b); }

// h = h * r per lane (r and 5r given per lane), then one carry pass.
TAVRIN_AVX512 void mulLanes(__m512i h[5], const __m512i r[5], const __m512i s[5]) {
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
  __m512i c;
  c = _mm512_srli_epi64(d0, 26), d0 = _mm512_and_si512(d0, mask), d1 = _mm512_add_epi64(d1, c);
  c = _mm512_srli_epi64(d1, 26), d1 = _mm512_and_si512(d1, mask), d2 = _mm512_add_epi64(d2, c);
  c = _mm512_srli_epi64(d2, 26), d2 = _mm512_and_si512(d2, mask), d3 = _mm512_add_epi64(d3, c);
  c = _mm512_srli_epi64(d3, 26), d3 = _mm512_and_si512(d3, mask), d4 = _mm512_add_epi64(d4, c);
  c = _mm512_srli_epi64(d4, 26), d4 = _mm512_and_si512(d4, mask);
  d0 = _mm512_add_epi64(d0, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
  c = _mm512_srli_epi64(d0, 26), d0 = _mm512_and_si512(d0, mask), d1 = _mm512_add_epi64(d1, c);
  h[0] = d0, h[1] = d1, h[2] = d2, h[3] = d3, h[4] = d4;
}

// Eight blocks a step, block j of each step in lane j: lane j sums its blocks times r^8 per
// step, and the lanes are joined at the end with lane j times r^(8 - j). h is added to the
// first block, so the result is h carried on over all groups * 8 blocks; its limbs come out
// as the lanes' sums, not carried (words() takes them as they are). pw[i] is r^i, i in 1..8.
TAVRIN_AVX512 void polyGroups(Limbs& h, const Limbs pw[9], const uint8_t* data, size_t groups) {
  __m512i r8[5], s8[5], rl[5], sl[5], acc[5];
  for (int i = 0; i < 5; i++) {
    r8[i] = _mm512_set1_epi64(int64_t(pw[8].v[i]));
    s8[i] = _mm512_set1_epi64(int64_t(pw[8].v[i] * 5));
    rl[i] = _mm512_setr_epi64(int64_t(pw[8].v[i]), int64_t(pw[7].v[i]), int64_t(pw[6].v[i]),
                              int64_t(pw[5].v[i]), int64_t(pw[4].v[i]), int64_t(pw[3].v[i]),
                              int64_t(pw[2].v[i]), int64_t(pw[1].v[i]));
    sl[i] = _mm512_add_epi64(rl[i], _mm512_slli_epi64(rl[i], 2));
    acc[i] = _mm512_setr_epi64(int64_t(h.v[i]), 0, 0, 0, 0, 0, 0, 0);
  }
  const __m512i mask = _mm512_set1_epi64(kMask26);
  const __m512i top = _mm512_set1_epi64(int64_t(1) << 24);
  const __m512i lowWords = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  const __m512i highWords = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  for (size_t g = 0; g < groups; g++) {
    __m512i a = _mm512_loadu_si512(data + 128 * g), b = _mm512_loadu_si512(data + 128 * g + 64);
    __m512i lo = _mm512_permutex2var_epi64(a, lowWords, b);
    __m512i hi = _mm512_permutex2var_epi64(a, highWords, b);
    acc[0] = _mm512_add_epi64(acc[0], _mm512_and_si512(lo, mask));
    acc[1] = _mm512_add_epi64(acc[1], _mm512_and_si512(_mm512_srli_epi64(lo, 26), mask));
    acc[2] = _mm512_add_epi64(
        acc[2], _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 52), _mm512_slli_epi64(hi, 12)), mask));
    acc[3] = _mm512_add_epi64(acc[3], _mm512_and_si512(_mm512_srli_epi64(hi, 14), mask));
    acc[4] = _mm512_add_epi64(acc[4], _mm512_or_si512(_mm512_srli_epi64(hi, 40), top));
    mulLanes(acc, g + 1 < groups ? r8 : rl, g + 1 < groups ? s8 : sl);
  }
  for (int i = 0; i < 5; i++) h.v[i] = uint64_t(_mm512_reduce_add_epi64(acc[i]));
}

// Full 16-byte blocks under r, eight at a time where there are eight.
void polyFullBlocks(Wide& h, const Wide& r, const uint8_t* data, size_t blocks) {
  size_t groups = blocks / 8;
  if (groups > 0) {
    // The powers of r, in three rounds of independent products rather than seven in a row.
    Wide pw[9];
    pw[1] = r;
    pw[2] = mulWide(pw[1], pw[1]);
    pw[3] = mulWide(pw[2], pw[1]), pw[4] = mulWide(pw[2], pw[2]);
    for (int i = 1; i <= 4; i++) pw[4 + i] = mulWide(pw[4], pw[i]);
    Limbs powers[9];
    for (int i = 1; i <= 8; i++) powers[i] = toLimbs(pw[i]);
    Limbs lanes = toLimbs(h);
    polyGroups(lanes, powers, data, groups);
    uint64_t w0, w1, w2;
    words(lanes, w0, w1, w2);
    h = toWide(w0, w1, w2);
    secureZero(pw, sizeof pw);
    secureZero(powers, sizeof powers);
  }
  for (size_t i = groups * 8; i < blocks; i++) polyBlock(h, r, data + 16 * i, 1);
}

// r from a one-time key's first half, clamped.
Wide polyR(const uint8_t key[32]) {
  return toWide(le64(key) & 0x0ffffffc0fffffffULL, le64(key + 8) & 0x0ffffffc0ffffffcULL, 0);
}

// h mod 2^130 - 5, plus s, mod 2^128.
void polyFinish(const Wide& h, const uint8_t s[16], uint8_t tag[16]) {
  uint64_t w0, w1, w2;
  words(h, w0, w1, w2);
  // Fold what lies at 2^130 and above, twice: the value is then below 2^130 + 5 < 2p.
  for (int i = 0; i < 2; i++) {
    uint64_t over = w2 >> 2;
    w2 &= 3;
    U128 t = U128(w0) + over * 5;
    w0 = uint64_t(t);
    t = (t >> 64) + w1;
    w1 = uint64_t(t);
    w2 += uint64_t(t >> 64);
  }
  // h - p = h + 5 - 2^130: taken when it does not go below zero, without a branch.
  U128 t = U128(w0) + 5;
  uint64_t g0 = uint64_t(t);
  t = (t >> 64) + w1;
  uint64_t g1 = uint64_t(t);
  uint64_t g2 = w2 + uint64_t(t >> 64);
  uint64_t take = 0 - (g2 >> 2);
  w0 = (w0 & ~take) | (g0 & take);
  w1 = (w1 & ~take) | (g1 & take);
  t = U128(w0) + le64(s);
  w0 = uint64_t(t);
  w1 = w1 + le64(s + 8) + uint64_t(t >> 64);
  memcpy(tag, &w0, 8);
  memcpy(tag + 8, &w1, 8);
}

// The AEAD's tag over ciphertext ct: the ciphertext padded with zeros to whole blocks, then
// the lengths of the (empty) associated data and of the ciphertext.
void aeadTag(const uint8_t oneTimeKey[32], const uint8_t* ct, size_t len, uint8_t tag[16]) {
  Wide r = polyR(oneTimeKey), h{};
  size_t full = len / 16;
  polyFullBlocks(h, r, ct, full);
  uint8_t block[16] = {};
  if (len % 16) {
    memcpy(block, ct + 16 * full, len % 16);
    polyBlock(h, r, block, 1);
  }
  uint64_t lengths[2] = {0, uint64_t(len)};
  memcpy(block, lengths, 16);
  polyBlock(h, r, block, 1);
  polyFinish(h, oneTimeKey + 16, tag);
  secureZero(&r, sizeof r);
  secureZero(&h, sizeof h);
}

}  // namespace

bool available() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") && std::getenv("TAVRIN_NO_AVX512") == nullptr;
  return yes;
}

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
  uint8_t tag[16], diff = 0;
  aeadTag(oneTimeKey, ct, len, tag);
  for (int i = 0; i < 16; i++) diff |= uint8_t(tag[i] ^ ct[len + i]);
  return diff == 0;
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
  Wide r = polyR(key), h{};
  size_t full = len / 16;
  polyFullBlocks(h, r, msg, full);
  if (len % 16) {
    uint8_t block[16] = {};
    memcpy(block, msg + 16 * full, len % 16);
    block[len % 16] = 1;  // a short last block ends with a one byte instead of the 2^128 bit
    polyBlock(h, r, block, 0);
  }
  polyFinish(h, key + 16, tag);
}

#else  // other architectures: the library's path serves

bool available() { return false; }
void seal(const uint8_t*, uint64_t, const uint8_t*, size_t, uint8_t*) { std::abort(); }
bool open(const uint8_t*, uint64_t, const uint8_t*, size_t, uint8_t*) { std::abort(); }
void sealTwo(const uint8_t*, const AeadPacket&, const AeadPacket&) { std::abort(); }
void openTwo(const uint8_t*, const AeadPacket&, const AeadPacket&, bool*) { std::abort(); }
void poly1305(const uint8_t*, const uint8_t*, size_t, uint8_t*) { std::abort(); }

#endif

}  // namespace tavrin::avx512
