#pragma once
// ChaCha20-Poly1305 (RFC 8439) for the WireGuard data path on x86-64 processors with AVX2 but
// no AVX-512 (util/chacha_poly_avx512.h serves those that have it): eight ChaCha20 blocks and
// eight Poly1305 blocks per step, and a packet sealed or opened in one call with no per-packet
// set-up beyond its own key block. Used by DataAead alone (util/crypto.h), for the packets
// long enough that this beats the library; `available()` is false on other processors and in
// builds for other architectures.
#include <cstddef>
#include <cstdint>

#include "util/crypto.h"

namespace tavrin::avx2 {

// Whether this processor runs the functions below (AVX2, with the system saving the YMM
// registers), unless the environment variable TAVRIN_NO_AVX2 asks for the library path (to
// compare the two): any value but empty or "0" does.
bool available();

// The nonce is WireGuard's: four zero bytes and the 64-bit counter, little-endian; no
// associated data. seal writes len bytes and the 16-byte tag after them; open takes len
// bytes including the tag, checks it first and writes len - 16 bytes only when it matches.
// `out` may equal `in`.
void seal(const uint8_t key[32], uint64_t counter, const uint8_t* in, size_t len, uint8_t* out);
bool open(const uint8_t key[32], uint64_t counter, const uint8_t* in, size_t len, uint8_t* out);

// Two packets under one key, each as seal or open alone would do it (the eight-lane steps
// gain nothing from pairing them); openTwo sets ok[i] for each.
void sealTwo(const uint8_t key[32], const AeadPacket& a, const AeadPacket& b);
void openTwo(const uint8_t key[32], const AeadPacket& a, const AeadPacket& b, bool ok[2]);

// Poly1305 of a message of any length under a one-time key, for the tests that compare it
// with another implementation.
void poly1305(const uint8_t key[32], const uint8_t* msg, size_t len, uint8_t tag[16]);

// What these functions leave behind: the key stream and the ChaCha20 states they keep in
// memory are wiped before they return, as are the one-time key's r, the sum and the bytes of
// a short last block. The working vectors of the rounds and the powers of r live in
// registers; what of them the compiler spills to the stack is not wiped, as in the
// libraries' own assembly: C++ cannot reach a spill slot.

// The functions above as one table, for the tests and the fuzz target that run this code in
// two builds: `native` is the above; `emulated` is the same source built over SIMDe's
// portable AVX2 (linked only into tests: tests/CMakeLists.txt), whose available() is true on
// any processor.
struct Functions {
  const char* name;
  bool (*available)();
  void (*seal)(const uint8_t key[32], uint64_t counter, const uint8_t* in, size_t len, uint8_t* out);
  bool (*open)(const uint8_t key[32], uint64_t counter, const uint8_t* in, size_t len, uint8_t* out);
  void (*sealTwo)(const uint8_t key[32], const AeadPacket& a, const AeadPacket& b);
  void (*openTwo)(const uint8_t key[32], const AeadPacket& a, const AeadPacket& b, bool ok[2]);
  void (*poly1305)(const uint8_t key[32], const uint8_t* msg, size_t len, uint8_t tag[16]);
};
extern const Functions native;
extern const Functions emulated;

}  // namespace tavrin::avx2
