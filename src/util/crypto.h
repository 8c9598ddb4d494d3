#pragma once
// The agent's cryptography, for the stored identity, the API token and the WireGuard protocol:
// the kernel's secure random source, constant-time comparison and wiping of secrets, SHA-256,
// X25519 (libsodium), BLAKE2s with the MAC, HMAC and KDF built on it (blake2s.cpp),
// ChaCha20-Poly1305 (OpenSSL; libsodium for short data packets) and XChaCha20-Poly1305
// (libsodium).
// Every call into a library has its result checked. Everything here is thread-safe.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tavrin {

constexpr size_t kKeyLen = 32;
constexpr size_t kHashLen = 32;
constexpr size_t kMacLen = 16;
constexpr size_t kTagLen = 16;
constexpr size_t kXNonceLen = 24;

using Key = std::array<uint8_t, kKeyLen>;

// Overwrites memory in a way the compiler may not drop as a dead store.
void secureZero(void* p, size_t n);
// Overwrites the text (a secret that had to exist as text) and empties it.
void secureZero(std::string& s);
// Compares two equal-length buffers in time that depends only on n.
bool constantTimeEqual(const void* a, const void* b, size_t n);
bool isZero(const Key& k);

// Fills buf with bytes from the kernel's secure random source.
Error randomBytes(void* buf, size_t n);
// randomBytes for code with no way to report the failure: ends the process instead, as a
// missing random source leaves nothing safe to do.
void mustRandomBytes(void* buf, size_t n);
// A uniformly distributed number below upperBound (0 when upperBound < 2).
uint32_t randomUniform(uint32_t upperBound);

// A 32-byte secret that wipes itself when it goes away or is overwritten.
struct SecretBytes {
  Key b{};
  SecretBytes() = default;
  SecretBytes(const SecretBytes& o) : b(o.b) {}
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) b = o.b;
    return *this;
  }
  ~SecretBytes() { secureZero(b.data(), b.size()); }
  void clear() { secureZero(b.data(), b.size()); }
  uint8_t* data() { return b.data(); }
  const uint8_t* data() const { return b.data(); }
};

std::array<uint8_t, 32> sha256(std::string_view data);

// ---- X25519 ----

// The public key for a private scalar (clamped as the function does).
Result<Key> x25519Public(const Key& priv);
// A fresh private key from the secure random source, clamped.
Error generatePrivateKey(uint8_t out[kKeyLen]);
// The shared secret; false when it is all zeros (a low-order public key).
bool dh(uint8_t out[kKeyLen], const uint8_t priv[kKeyLen], const uint8_t pub[kKeyLen]);

// ---- BLAKE2s (blake2s.cpp) ----

// Incremental BLAKE2s (RFC 7693), optionally keyed, output 1..32 bytes.
class Blake2s {
 public:
  Blake2s(size_t outLen, const uint8_t* key = nullptr, size_t keyLen = 0);
  ~Blake2s();
  void update(const void* data, size_t len);
  void final(uint8_t* out);

 private:
  void compress(const uint8_t* block, bool last);
  uint32_t h_[8];
  uint32_t t_[2] = {0, 0};
  uint8_t buf_[64];
  size_t bufLen_ = 0;
  size_t outLen_;
};

// HASH(a || b), 32 bytes.
void hash(uint8_t out[kHashLen], std::span<const uint8_t> a, std::span<const uint8_t> b = {});
// Keyed BLAKE2s with 16-byte output: MAC(key, data).
void mac(uint8_t out[kMacLen], std::span<const uint8_t> key, std::span<const uint8_t> data);
// HMAC with BLAKE2s as hash function.
void hmac(uint8_t out[kHashLen], const uint8_t key[kHashLen], std::span<const uint8_t> data);
// KDF_n(key, input): writes n (1..3) 32-byte outputs.
void kdf(const uint8_t key[kHashLen], std::span<const uint8_t> input, uint8_t* out1,
         uint8_t* out2 = nullptr, uint8_t* out3 = nullptr);

// ---- AEAD ----

// ChaCha20-Poly1305 with the 64-bit counter as nonce. `out` may equal `in`.
// seal writes len + kTagLen bytes; open takes len including the tag and writes len - kTagLen.
// On failure, the len + kTagLen bytes of seal's output and the len - kTagLen bytes of open's
// are zeros: neither plaintext nor unverified plaintext stays behind.
[[nodiscard]] bool aeadSeal(const uint8_t key[kKeyLen], uint64_t counter, const uint8_t* in, size_t len,
              std::span<const uint8_t> ad, uint8_t* out);
[[nodiscard]] bool aeadOpen(const uint8_t key[kKeyLen], uint64_t counter, const uint8_t* in, size_t len,
              std::span<const uint8_t> ad, uint8_t* out);

// One packet for DataAead's two-packet calls: as seal's or open's arguments.
struct AeadPacket {
  uint64_t counter;
  const uint8_t* in;
  size_t len;
  uint8_t* out;
};

// A session key of the WireGuard data path: ChaCha20-Poly1305 with the 64-bit counter as
// nonce and no associated data, the same bytes as aeadSeal/aeadOpen. The key is set up once
// for the direction it serves, so that each packet only brings its nonce; short packets take
// a path with no set-up at all. Safe to use from several threads at once: the prepared
// cipher serves one thread at a time, and a thread that finds it busy seals or opens at the
// per-packet set-up cost instead of waiting.
class DataAead {
 public:
  enum class Use { Seal, Open };
  DataAead();
  ~DataAead();
  DataAead(const DataAead&) = delete;
  DataAead& operator=(const DataAead&) = delete;

  // Once, before the object is shared between threads.
  void setKey(const uint8_t key[kKeyLen], Use use);
  // As aeadSeal and aeadOpen, zeros included; either works whatever the Use, the other one
  // at a higher cost. A false seal leaves zeros where the packet was: nothing to send.
  [[nodiscard]] bool seal(uint64_t counter, const uint8_t* in, size_t len, uint8_t* out) const;
  bool open(uint64_t counter, const uint8_t* in, size_t len, uint8_t* out) const;
  // Two packets, each as seal() or open() alone; cheaper than two calls where both are
  // full-size. sealTwo is true when both are sealed, and otherwise leaves zeros in both;
  // openTwo sets ok[i] for each.
  [[nodiscard]] bool sealTwo(const AeadPacket& a, const AeadPacket& b) const;
  void openTwo(const AeadPacket& a, const AeadPacket& b, bool ok[2]) const;

  // For tests: while one lives, every DataAead's seal and open fails in the whole process,
  // as a library that refuses the call would: seal before it writes a byte (an in-place
  // packet still holds its plaintext), open after it has written its output.
  class FailureForTests {
   public:
    FailureForTests();
    ~FailureForTests();
    FailureForTests(const FailureForTests&) = delete;
    FailureForTests& operator=(const FailureForTests&) = delete;
  };

 private:
  // seal and open by the path the packet's length and the processor choose, without the
  // wiping of their failures.
  bool sealPacket(uint64_t counter, const uint8_t* in, size_t len, uint8_t* out) const;
  bool openPacket(uint64_t counter, const uint8_t* in, size_t len, uint8_t* out) const;
  struct Prepared;  // crypto.cpp
  SecretBytes key_;
  Use use_ = Use::Seal;
  std::unique_ptr<Prepared> prepared_;  // null when the library offers no prepared form
};

[[nodiscard]] bool xaeadSeal(const uint8_t key[kKeyLen], const uint8_t nonce[kXNonceLen], const uint8_t* in,
               size_t len, std::span<const uint8_t> ad, uint8_t* out);
[[nodiscard]] bool xaeadOpen(const uint8_t key[kKeyLen], const uint8_t nonce[kXNonceLen], const uint8_t* in,
               size_t len, std::span<const uint8_t> ad, uint8_t* out);

}  // namespace tavrin
