// BLAKE2s and what WireGuard builds on it: HASH, MAC, HMAC and the KDF.
#include "util/crypto.h"

#include <algorithm>
#include <cstring>

namespace tavrin {
namespace {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// A key becomes a whole first block, padded with zeros. It stays in the buffer uncompressed,
// because with no message after it, it is also the last block. outLen must be 1 to 32 and keyLen 0
// to 32.
Blake2s::Blake2s(size_t outLen, const uint8_t* key, size_t keyLen) : outLen_(outLen) {
  for (int i = 0; i < 8; i++) h_[i] = kIv[i];
  // Both lengths enter the starting state, so a 16-byte result is not a cut-off 32-byte one. A
  // 32-byte key with 16 bytes of output gives 0x01012010.
  h_[0] ^= 0x01010000u ^ uint32_t(keyLen << 8) ^ uint32_t(outLen);
  memset(buf_, 0, sizeof buf_);
  if (keyLen > 0) {
    memcpy(buf_, key, keyLen);
    bufLen_ = 64;
  }
}

Blake2s::~Blake2s() {
  secureZero(h_, sizeof h_);
  secureZero(buf_, sizeof buf_);
}

// t_ must already count this block's bytes, as it is mixed in here.
void Blake2s::compress(const uint8_t* block, bool last) {
  uint32_t m[16], v[16];
  for (int i = 0; i < 16; i++) m[i] = load32(block + 4 * i);
  for (int i = 0; i < 8; i++) {
    v[i] = h_[i];
    v[i + 8] = kIv[i];
  }
  v[12] ^= t_[0];
  v[13] ^= t_[1];
  if (last) v[14] = ~v[14];
#define G(a, b, c, d, x, y)       \
  v[a] = v[a] + v[b] + x;         \
  v[d] = rotr(v[d] ^ v[a], 16);   \
  v[c] = v[c] + v[d];             \
  v[b] = rotr(v[b] ^ v[c], 12);   \
  v[a] = v[a] + v[b] + y;         \
  v[d] = rotr(v[d] ^ v[a], 8);    \
  v[c] = v[c] + v[d];             \
  v[b] = rotr(v[b] ^ v[c], 7);
  for (int r = 0; r < 10; r++) {
    const uint8_t* s = kSigma[r];
    // Columns first, then diagonals, which carry changes from one column into the others.
    G(0, 4, 8, 12, m[s[0]], m[s[1]]);
    G(1, 5, 9, 13, m[s[2]], m[s[3]]);
    G(2, 6, 10, 14, m[s[4]], m[s[5]]);
    G(3, 7, 11, 15, m[s[6]], m[s[7]]);
    G(0, 5, 10, 15, m[s[8]], m[s[9]]);
    G(1, 6, 11, 12, m[s[10]], m[s[11]]);
    G(2, 7, 8, 13, m[s[12]], m[s[13]]);
    G(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
#undef G
  for (int i = 0; i < 8; i++) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2s::update(const void* data, size_t len) {
  auto p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    // The last block must be kept back for final(), so a full buffer is compressed only
    // once more input arrives.
    if (bufLen_ == 64) {
      t_[0] += 64;
      // A sum below what was added means the low word wrapped: 0xFFFFFFC0 + 64 gives 0, and the
      // carry goes to t_[1].
      if (t_[0] < 64) t_[1]++;
      compress(buf_, false);
      bufLen_ = 0;
    }
    size_t n = std::min(len, 64 - bufLen_);
    memcpy(buf_ + bufLen_, p, n);
    bufLen_ += n;
    p += n;
    len -= n;
  }
}

// Ends the hash. The state is changed and not reset, so call it once, with no update() after.
void Blake2s::final(uint8_t* out) {
  t_[0] += uint32_t(bufLen_);
  if (t_[0] < bufLen_) t_[1]++;
  // The padding is not counted in t_, so a message and the same one with zeros appended hash
  // differently.
  memset(buf_ + bufLen_, 0, 64 - bufLen_);
  compress(buf_, true);
  uint8_t full[32];
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 4; j++) full[4 * i + j] = uint8_t(h_[i] >> (8 * j));
  memcpy(out, full, outLen_);
  secureZero(full, sizeof full);
}

// Takes a and b as one run of bytes with no mark between: "ab" and "c" give the same hash as "a"
// and "bc".
void hash(uint8_t out[kHashLen], std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Blake2s s(kHashLen);
  s.update(a.data(), a.size());
  s.update(b.data(), b.size());
  s.final(out);
}

void mac(uint8_t out[kMacLen], std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Blake2s s(kMacLen, key.data(), key.size());
  s.update(data.data(), data.size());
  s.final(out);
}

// out is written only after data has been read to the end, so the two may overlap; kdf() relies on
// this.
void hmac(uint8_t out[kHashLen], const uint8_t key[kHashLen], std::span<const uint8_t> data) {
  uint8_t pad[64];
  uint8_t inner[kHashLen];
  for (size_t i = 0; i < 64; i++) pad[i] = uint8_t((i < kHashLen ? key[i] : 0) ^ 0x36);
  Blake2s in(kHashLen);
  in.update(pad, 64);
  in.update(data.data(), data.size());
  in.final(inner);
  for (size_t i = 0; i < 64; i++) pad[i] = uint8_t((i < kHashLen ? key[i] : 0) ^ 0x5c);
  Blake2s outer(kHashLen);
  outer.update(pad, 64);
  outer.update(inner, kHashLen);
  outer.final(out);
  secureZero(pad, sizeof pad);
  secureZero(inner, sizeof inner);
}

// HKDF over hmac(): prk is extracted from key and input, then each further output is made from the
// one before it, still in t, and a counter byte. out2 and out3 may be null, but ask for out3 only
// together with out2.
void kdf(const uint8_t key[kHashLen], std::span<const uint8_t> input, uint8_t* out1,
         uint8_t* out2, uint8_t* out3) {
  uint8_t prk[kHashLen], t[kHashLen + 1];
  hmac(prk, key, input);
  // The first output has no predecessor, so its input is the counter byte alone; later ones take
  // kHashLen bytes of t and the counter after them.
  t[0] = 1;
  hmac(t, prk, {t, 1});
  memcpy(out1, t, kHashLen);
  if (out2) {
    t[kHashLen] = 2;
    hmac(t, prk, {t, kHashLen + 1});
    memcpy(out2, t, kHashLen);
  }
  if (out3) {
    t[kHashLen] = 3;
    hmac(t, prk, {t, kHashLen + 1});
    memcpy(out3, t, kHashLen);
  }
  secureZero(prk, sizeof prk);
  secureZero(t, sizeof t);
}

}  // namespace tavrin
