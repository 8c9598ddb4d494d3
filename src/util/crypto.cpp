#include "util/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tavrin {
namespace {

void sodiumInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) abort();  // no randomness source: nothing here can work
  });
}

// One cipher context per thread and direction: contexts are not shareable, and creating
// one per packet would cost more than the sealing itself.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = nullptr;
  explicit CipherCtx(bool enc) {
    ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr,
                                  enc ? 1 : 0) != 1)
      abort();
  }
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

void makeNonce(uint8_t nonce[12], uint64_t counter) {
  memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(counter >> (8 * i));
}

}  // namespace

void secureZero(void* p, size_t n) { sodium_memzero(p, n); }

void secureZero(std::string& s) {
  // The whole capacity: a shorter text may have been written over a longer secret.
  s.resize(s.capacity());
  sodium_memzero(s.data(), s.size());
  s.clear();
}

bool constantTimeEqual(const void* a, const void* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

bool isZero(const Key& k) {
  uint8_t acc = 0;
  for (uint8_t c : k) acc |= c;
  return acc == 0;
}

Error randomBytes(void* buf, size_t n) {
  auto p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return sysError("secure random source", errno);
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

void mustRandomBytes(void* buf, size_t n) {
  if (randomBytes(buf, n)) abort();
}

uint32_t randomUniform(uint32_t upperBound) {
  sodiumInit();
  return randombytes_uniform(upperBound);
}

std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  if (!SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data())) abort();
  return out;
}

Result<Key> x25519Public(const Key& priv) {
  sodiumInit();
  Key pub{};
  if (crypto_scalarmult_curve25519_base(pub.data(), priv.data()) != 0)
    return Error("X25519: cannot derive the public key");
  return pub;
}

Error generatePrivateKey(uint8_t out[kKeyLen]) {
  if (auto err = randomBytes(out, kKeyLen)) return err;
  out[0] &= 248;
  out[31] = (out[31] & 127) | 64;
  return {};
}

bool dh(uint8_t out[kKeyLen], const uint8_t priv[kKeyLen], const uint8_t pub[kKeyLen]) {
  sodiumInit();
  return crypto_scalarmult_curve25519(out, priv, pub) == 0;
}

bool aeadSeal(const uint8_t key[kKeyLen], uint64_t counter, const uint8_t* in, size_t len,
              std::span<const uint8_t> ad, uint8_t* out) {
  thread_local CipherCtx c(true);
  uint8_t nonce[12];
  makeNonce(nonce, counter);
  int n = 0;
  if (EVP_CipherInit_ex(c.ctx, nullptr, nullptr, key, nonce, 1) != 1) return false;
  if (!ad.empty() && EVP_CipherUpdate(c.ctx, nullptr, &n, ad.data(), int(ad.size())) != 1)
    return false;
  if (len > 0 && EVP_CipherUpdate(c.ctx, out, &n, in, int(len)) != 1) return false;
  if (EVP_CipherFinal_ex(c.ctx, out + len, &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + len) == 1;
}

bool aeadOpen(const uint8_t key[kKeyLen], uint64_t counter, const uint8_t* in, size_t len,
              std::span<const uint8_t> ad, uint8_t* out) {
  if (len < kTagLen) return false;
  thread_local CipherCtx c(false);
  uint8_t nonce[12];
  makeNonce(nonce, counter);
  size_t plen = len - kTagLen;
  uint8_t tag[kTagLen];
  memcpy(tag, in + plen, kTagLen);  // in-place decryption must not lose the tag
  int n = 0;
  if (EVP_CipherInit_ex(c.ctx, nullptr, nullptr, key, nonce, 0) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) != 1) return false;
  if (!ad.empty() && EVP_CipherUpdate(c.ctx, nullptr, &n, ad.data(), int(ad.size())) != 1)
    return false;
  if (plen > 0 && EVP_CipherUpdate(c.ctx, out, &n, in, int(plen)) != 1) return false;
  return EVP_CipherFinal_ex(c.ctx, out + plen, &n) == 1;
}

bool xaeadSeal(const uint8_t key[kKeyLen], const uint8_t nonce[kXNonceLen], const uint8_t* in,
               size_t len, std::span<const uint8_t> ad, uint8_t* out) {
  sodiumInit();
  unsigned long long clen = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &clen, in, len, ad.data(), ad.size(),
                                                    nullptr, nonce, key) == 0;
}

bool xaeadOpen(const uint8_t key[kKeyLen], const uint8_t nonce[kXNonceLen], const uint8_t* in,
               size_t len, std::span<const uint8_t> ad, uint8_t* out) {
  sodiumInit();
  unsigned long long mlen = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &mlen, nullptr, in, len, ad.data(),
                                                    ad.size(), nonce, key) == 0;
}

}  // namespace tavrin
