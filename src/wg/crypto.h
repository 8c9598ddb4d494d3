#pragma once
// The primitives of the WireGuard protocol: BLAKE2s (hash, keyed MAC, HMAC, KDF),
// ChaCha20-Poly1305 (OpenSSL, the data path), XChaCha20-Poly1305 and X25519 (libsodium).
// Everything here is stateless and thread-safe.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin::wg {

constexpr size_t kKeyLen = 32;
constexpr size_t kHashLen = 32;
constexpr size_t kMacLen = 16;
constexpr size_t kTagLen = 16;
constexpr size_t kXNonceLen = 24;

using Key = std::array<uint8_t, kKeyLen>;

void secureZero(void* p, size_t n);
bool constantTimeEqual(const void* a, const void* b, size_t n);
bool isZero(const Key& k);
void randomBytes(void* p, size_t n);
uint32_t randomUniform(uint32_t upperBound);

// A 32-byte secret that wipes itself when it goes away or is overwritten.
struct Secret {
  Key b{};
  Secret() = default;
  Secret(const Secret& o) : b(o.b) {}
  Secret& operator=(const Secret& o) {
    if (this != &o) b = o.b;
    return *this;
  }
  ~Secret() { secureZero(b.data(), b.size()); }
  void clear() { secureZero(b.data(), b.size()); }
  uint8_t* data() { return b.data(); }
  const uint8_t* data() const { return b.data(); }
};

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

// ChaCha20-Poly1305 with the 64-bit counter as nonce. `out` may equal `in`.
// seal writes len + kTagLen bytes; open takes len including the tag and writes len - kTagLen.
bool aeadSeal(const uint8_t key[kKeyLen], uint64_t counter, const uint8_t* in, size_t len,
              std::span<const uint8_t> ad, uint8_t* out);
bool aeadOpen(const uint8_t key[kKeyLen], uint64_t counter, const uint8_t* in, size_t len,
              std::span<const uint8_t> ad, uint8_t* out);

bool xaeadSeal(const uint8_t key[kKeyLen], const uint8_t nonce[kXNonceLen], const uint8_t* in,
               size_t len, std::span<const uint8_t> ad, uint8_t* out);
bool xaeadOpen(const uint8_t key[kKeyLen], const uint8_t nonce[kXNonceLen], const uint8_t* in,
               size_t len, std::span<const uint8_t> ad, uint8_t* out);

// X25519. dh fails when the result is all zeros (a low-order public key).
bool dh(uint8_t out[kKeyLen], const uint8_t priv[kKeyLen], const uint8_t pub[kKeyLen]);
void publicKey(uint8_t out[kKeyLen], const uint8_t priv[kKeyLen]);
void generatePrivateKey(uint8_t out[kKeyLen]);

}  // namespace tavrin::wg
