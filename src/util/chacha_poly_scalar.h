#pragma once
// The scalar parts the vector ChaCha20-Poly1305 units share (util/chacha_poly_avx512,
// util/chacha_poly_avx2): little-endian loads, the ChaCha20 input state, Poly1305's numbers in
// radix 2^26 and its final reduction, and the AEAD's tag around a unit's own vector Poly1305
// sum. x86-64 is little-endian, as both algorithms' byte order is (and so is every host SIMDe
// builds the tests for).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/crypto.h"

namespace tavrin::chacha_poly {

inline uint64_t le64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
inline uint32_t le32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Whether the environment variable asks for the library's path: set to anything but "" or "0".
inline bool switchedOffBy(const char* variable) {
  const char* v = std::getenv(variable);
  return v && *v && strcmp(v, "0") != 0;
}

inline void initialState(const uint8_t key[32], uint64_t counter, uint32_t state[16]) {
  state[0] = 0x61707865, state[1] = 0x3320646e, state[2] = 0x79622d32, state[3] = 0x6b206574;
  for (int i = 0; i < 8; i++) state[4 + i] = le32(key + 4 * i);
  state[12] = 0;  // block counter: set per block
  state[13] = 0;
  state[14] = uint32_t(counter);
  state[15] = uint32_t(counter >> 32);
}

inline constexpr uint64_t kMask26 = (uint64_t(1) << 26) - 1;

struct Limbs {
  uint64_t v[5];
};

// The 130-bit number lo + 2^64 hi + 2^128 top in limbs.
inline Limbs toLimbs(uint64_t lo, uint64_t hi, uint64_t top) {
  return {{lo & kMask26, (lo >> 26) & kMask26, ((lo >> 52) | (hi << 12)) & kMask26,
           (hi >> 14) & kMask26, (hi >> 40) | (top << 24)}};
}

using U128 = unsigned __int128;

// The value of limbs (each may sit above 2^26) as w0 + 2^64 w1 + 2^128 w2.
inline void words(const Limbs& h, uint64_t& w0, uint64_t& w1, uint64_t& w2) {
  U128 acc = U128(h.v[0]) + (U128(h.v[1]) << 26) + (U128(h.v[2]) << 52);
  w0 = uint64_t(acc);
  acc = (acc >> 64) + (U128(h.v[3]) << 14) + (U128(h.v[4]) << 40);
  w1 = uint64_t(acc), w2 = uint64_t(acc >> 64);
}

// A message as Poly1305 takes it: whole 16-byte blocks, then up to two blocks given apart (a
// short last block padded; the AEAD's lengths), each with the 2^128 bit or without.
struct PolyMessage {
  const uint8_t* full = nullptr;
  size_t fullBlocks = 0;
  uint8_t extra[2][16] = {};
  bool extraTop[2] = {};
  size_t extras = 0;
};

// w mod 2^130 - 5, plus s, mod 2^128.
inline void polyFinish(uint64_t w[3], const uint8_t s[16], uint8_t tag[16]) {
  uint64_t w0 = w[0], w1 = w[1], w2 = w[2];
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

// The sum a unit's vector code makes of a message under r, as three words (see words()).
using PolySum = void (*)(const PolyMessage& m, const Limbs& r, uint64_t w[3]);

// Poly1305 of the message under a one-time key: r from the key's first half, clamped.
inline void polyTag(PolySum sum, const uint8_t key[32], const PolyMessage& m, uint8_t tag[16]) {
  Limbs r = toLimbs(le64(key) & 0x0ffffffc0fffffffULL, le64(key + 8) & 0x0ffffffc0ffffffcULL, 0);
  uint64_t w[3];
  sum(m, r, w);
  polyFinish(w, key + 16, tag);
  secureZero(&r, sizeof r);
  secureZero(w, sizeof w);
}

// The AEAD's tag over ciphertext ct: the ciphertext padded with zeros to whole blocks, then
// the lengths of the (empty) associated data and of the ciphertext.
inline void aeadTag(PolySum sum, const uint8_t oneTimeKey[32], const uint8_t* ct, size_t len, uint8_t tag[16]) {
  PolyMessage m;
  m.full = ct, m.fullBlocks = len / 16;
  if (len % 16) {
    memcpy(m.extra[0], ct + 16 * m.fullBlocks, len % 16);
    m.extraTop[0] = true, m.extras = 1;
  }
  uint64_t lengths[2] = {0, uint64_t(len)};
  memcpy(m.extra[m.extras], lengths, 16);
  m.extraTop[m.extras++] = true;
  polyTag(sum, oneTimeKey, m, tag);
}

}  // namespace tavrin::chacha_poly
