// libFuzzer target: the data path's own ChaCha20-Poly1305 (util/chacha_poly_avx512 and
// util/chacha_poly_avx2) against libsodium, byte for byte. Each input runs on both units'
// builds over SIMDe's portable intrinsics and, where the processor has the instructions, on
// the native ones: seal, open, the two-packet calls and
// Poly1305 alone, in place and not, at lengths 0-1600 and at every block and step edge up to
// 64 KiB, at the counters where words carry. A tampered packet (first, middle or last byte,
// or the tag) must fail to open and leave the output untouched; DataAead's failed opens leave
// zeros. Outputs are exactly as long as the data, so that a lane written or read past the
// end is an AddressSanitizer finding.
//
// The input: one byte of operation and flags, one of key fill, one of data fill, two lengths
// (two bytes each), two counters (one byte each), a tamper byte, then bytes XORed into the key
// and bytes that replace the first packet's (Poly1305's message) first bytes.
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/chacha_poly_avx2.h"
#include "util/chacha_poly_avx512.h"
#include "util/crypto.h"

namespace {

using namespace tavrin;

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint16_t word() { return uint16_t(byte() | byte() << 8); }
};

// 0-1600 directly, or within one byte of a multiple of 16 up to 64 KiB: every block and
// step edge of both algorithms.
size_t lengthOf(uint16_t w) {
  if (!(w & 0x8000)) return w % 1601;
  size_t at = size_t(w & 0x7fff) % (4097 * 3);
  size_t len = 16 * (at / 3) + at % 3;
  return len == 0 ? 0 : len - 1;
}

uint64_t counterOf(uint8_t b, uint64_t random) {
  const uint64_t edges[] = {0, 1, (uint64_t(1) << 32) - 1, uint64_t(1) << 32, (uint64_t(1) << 32) + 1,
                            uint64_t(1) << 63, ~uint64_t(0), 0x0706050403020100};
  return b < 8 * sizeof edges / sizeof edges[0] ? edges[b % 8] : random;
}

// Bytes from a seed: zeros, all ones (the largest carries), or a stream.
void fill(std::vector<uint8_t>& v, uint8_t mode, uint64_t seed) {
  if (mode % 4 == 0) return std::fill(v.begin(), v.end(), 0);
  if (mode % 4 == 1) return std::fill(v.begin(), v.end(), 0xff);
  uint64_t x = seed | 1;
  for (uint8_t& b : v) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = uint8_t(x >> 24);
  }
}

void nonce(uint64_t counter, uint8_t out[12]) {
  memset(out, 0, 4);
  for (int i = 0; i < 8; i++) out[4 + i] = uint8_t(counter >> (8 * i));
}

std::vector<uint8_t> referenceSeal(const uint8_t key[32], uint64_t counter, const std::vector<uint8_t>& plain) {
  uint8_t n[12];
  nonce(counter, n);
  std::vector<uint8_t> out(plain.size() + 16);
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plain.size(), nullptr, plain.data(),
                                                         plain.size(), nullptr, 0, nullptr, n, key) != 0)
    abort();
  return out;
}

// The tamper byte: no change, or one bit of the first, middle or last ciphertext byte or of
// the tag.
void tamper(std::vector<uint8_t>& sealed, uint8_t t) {
  size_t plen = sealed.size() - 16;
  uint8_t bit = uint8_t(1u << (t >> 5));
  switch (t % 6) {
    case 0: case 1: return;
    case 2: sealed[plen > 0 ? 0 : plen] ^= bit; return;
    case 3: sealed[plen / 2] ^= bit; return;
    case 4: sealed[plen > 0 ? plen - 1 : plen] ^= bit; return;
    default: sealed[plen + (t >> 3) % 16] ^= bit; return;
  }
}

// A packet's bytes in a buffer of their own length, for the two-packet calls.
struct Packet {
  uint64_t counter;
  std::vector<uint8_t> plain, sealed;
};

void check(bool ok) {
  if (!ok) abort();
}

// F: either unit's table of functions (the same members).
template <class F>
void run(const F& f, const uint8_t key[32], const Packet& a, const Packet& b, uint8_t op,
         bool tamperedA, bool tamperedB, const std::vector<uint8_t>& message) {
  const bool inPlace = op & 0x10;
  const std::vector<uint8_t> refA = referenceSeal(key, a.counter, a.plain);
  const std::vector<uint8_t> refB = referenceSeal(key, b.counter, b.plain);
  const size_t lenA = a.plain.size(), lenB = b.plain.size();
  switch (op % 5) {
    case 0: {  // seal
      std::vector<uint8_t> out(lenA + 16);
      if (inPlace) std::copy(a.plain.begin(), a.plain.end(), out.begin());
      f.seal(key, a.counter, inPlace ? out.data() : a.plain.data(), lenA, out.data());
      check(out == refA);
      break;
    }
    case 1: {  // open, of the packet as sealed or tampered
      std::vector<uint8_t> in = a.sealed, out(lenA, 0xa5);
      std::vector<uint8_t> before = inPlace ? in : out;
      bool ok = f.open(key, a.counter, in.data(), in.size(), inPlace ? in.data() : out.data());
      check(ok == !tamperedA);
      const std::vector<uint8_t>& got = inPlace ? in : out;
      if (ok)
        check(std::equal(a.plain.begin(), a.plain.end(), got.begin()));
      else
        check(got == before);  // nothing written
      break;
    }
    case 2: {  // two packets sealed at once, in place as the data path does, or apart
      std::vector<uint8_t> outA(lenA + 16), outB(lenB + 16);
      std::copy(a.plain.begin(), a.plain.end(), outA.begin());
      std::copy(b.plain.begin(), b.plain.end(), outB.begin());
      f.sealTwo(key, {a.counter, inPlace ? outA.data() : a.plain.data(), lenA, outA.data()},
                {b.counter, inPlace ? outB.data() : b.plain.data(), lenB, outB.data()});
      check(outA == refA && outB == refB);
      break;
    }
    case 3: {  // two packets opened at once, either one tampered
      std::vector<uint8_t> inA = a.sealed, inB = b.sealed, outA(lenA, 0x5a), outB(lenB, 0x5a);
      std::vector<uint8_t> beforeA = inPlace ? inA : outA, beforeB = inPlace ? inB : outB;
      bool ok[2] = {!tamperedA, !tamperedB};
      f.openTwo(key, {a.counter, inA.data(), inA.size(), inPlace ? inA.data() : outA.data()},
                {b.counter, inB.data(), inB.size(), inPlace ? inB.data() : outB.data()}, ok);
      check(ok[0] == !tamperedA && ok[1] == !tamperedB);
      const std::vector<uint8_t>& gotA = inPlace ? inA : outA;
      const std::vector<uint8_t>& gotB = inPlace ? inB : outB;
      check(ok[0] ? std::equal(a.plain.begin(), a.plain.end(), gotA.begin()) : gotA == beforeA);
      check(ok[1] ? std::equal(b.plain.begin(), b.plain.end(), gotB.begin()) : gotB == beforeB);
      break;
    }
    default: {  // Poly1305 alone, under the key as given (all ones: the largest r and s)
      uint8_t ours[16], ref[16];
      f.poly1305(key, message.data(), message.size(), ours);
      crypto_onetimeauth_poly1305(ref, message.data(), message.size(), key);
      check(memcmp(ours, ref, 16) == 0);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = sodium_init() >= 0;
  check(ready);
  Input in{data, size};
  uint8_t op = in.byte(), keyFill = in.byte(), dataFill = in.byte();
  size_t lenA = lengthOf(in.word()), lenB = lengthOf(in.word());
  uint8_t counterA = in.byte(), counterB = in.byte(), t = in.byte();
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i < size; i++) seed = (seed ^ data[i]) * 0x100000001b3ull;

  std::vector<uint8_t> key(32);
  fill(key, keyFill, seed);
  if (keyFill % 8 >= 4) {  // Poly1305 near its limits: r of 1 or 2 (times 2^64), s zero or all ones
    std::fill(key.begin(), key.end(), keyFill & 8 ? 0xff : 0);
    std::fill(key.begin(), key.begin() + 16, 0);
    key[keyFill & 16 ? 8 : 0] = uint8_t(1 + (keyFill >> 5) % 2);
  }
  for (size_t i = 0; i < 32 && in.n > 0; i++) key[i] ^= in.byte();
  Packet a{counterOf(counterA, seed), std::vector<uint8_t>(lenA), {}};
  Packet b{counterOf(counterB, seed * 3), std::vector<uint8_t>(lenB), {}};
  fill(a.plain, dataFill, seed + 1);
  fill(b.plain, dataFill >> 2, seed + 2);
  for (size_t i = 0; i < lenA && in.n > 0; i++) a.plain[i] = in.byte();
  a.sealed = referenceSeal(key.data(), a.counter, a.plain);
  b.sealed = referenceSeal(key.data(), b.counter, b.plain);
  tamper(a.sealed, t);
  tamper(b.sealed, uint8_t(t * 7 + 3));
  bool tamperedA = a.sealed != referenceSeal(key.data(), a.counter, a.plain);
  bool tamperedB = b.sealed != referenceSeal(key.data(), b.counter, b.plain);

  for (const avx512::Functions* f : {&avx512::emulated, &avx512::native})
    if (f->available()) run(*f, key.data(), a, b, op, tamperedA, tamperedB, a.plain);
  for (const avx2::Functions* f : {&avx2::emulated, &avx2::native})
    if (f->available()) run(*f, key.data(), a, b, op, tamperedA, tamperedB, a.plain);

  // DataAead (whichever path this processor takes) leaves zeros where a failed open writes.
  if (tamperedA && (op % 5) == 1) {
    DataAead d;
    d.setKey(key.data(), DataAead::Use::Open);
    std::vector<uint8_t> out(lenA, 0xa5);
    check(!d.open(a.counter, a.sealed.data(), a.sealed.size(), out.data()));
    check(std::all_of(out.begin(), out.end(), [](uint8_t c) { return c == 0; }));
  }
  return 0;
}
