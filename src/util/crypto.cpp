#include "util/crypto.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/chacha_poly_avx2.h"
#include "util/chacha_poly_avx512.h"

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

// Sealed or opened lengths up to this take libsodium, which has no per-call set-up; longer
// ones take OpenSSL's prepared cipher, whose per-byte cost is about half libsodium's here.
constexpr size_t kShortPacket = 512;
// From this length on, processors with AVX-512 take our own code (util/chacha_poly_avx512),
// which has no per-call set-up and makes a packet's key stream in wide steps; below it,
// libsodium, which makes no more key stream than the packet needs, is as fast.
constexpr size_t kWidePacket = 256;
// Processors with AVX2 but no AVX-512 take our AVX2 code (util/chacha_poly_avx2) for the
// lengths whose key stream is one eight-block step (the one-time key's block and up to seven
// more): there it costs 0.55-0.9 of libsodium's narrower steps. Longer packets need a second
// step, and from there on OpenSSL's own AVX2 code, which takes them, is as fast or faster.
constexpr size_t kAvx2First = 128;
constexpr size_t kAvx2Last = 7 * 64;

// Which of our own implementations takes a packet of this (plaintext) length, if any.
enum class Own { none, avx512, avx2 };
Own ownPath(size_t len) {
  if (len >= kWidePacket && avx512::available()) return Own::avx512;
  if (len >= kAvx2First && len <= kAvx2Last && !avx512::available() && avx2::available()) return Own::avx2;
  return Own::none;
}

// ChaCha20-Poly1305 as OpenSSL's provider implements it, called directly: the EVP layer
// around it costs more per packet (parameter lookups, length queries, copies) than a short
// packet's sealing. Found once; when the provider has no such algorithm, `usable` is false.
struct ChachaPolyFunctions {
  EVP_CIPHER* cipher = nullptr;  // held so that the provider stays loaded
  void* provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* encryptInit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* decryptInit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* getParams = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* setParams = nullptr;
  bool usable = false;

  ChachaPolyFunctions() {
    cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    const OSSL_PROVIDER* prov = cipher ? EVP_CIPHER_get0_provider(cipher) : nullptr;
    if (!prov) return;
    provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
    int noCache = 0;
    for (const OSSL_ALGORITHM* a = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &noCache);
         a && a->algorithm_names; a++) {
      if (!namesInclude(a->algorithm_names, "ChaCha20-Poly1305")) continue;
      for (const OSSL_DISPATCH* d = a->implementation; d->function_id != 0; d++) take(d);
      break;
    }
    usable = provctx && newctx && freectx && encryptInit && decryptInit && update && final &&
             getParams && setParams;
  }

  // Whether a provider's colon-separated list of names holds name (names compare as ASCII
  // without case, as OpenSSL compares them).
  static bool namesInclude(const char* names, const char* name) {
    size_t len = strlen(name);
    for (const char* p = names; *p;) {
      const char* end = strchr(p, ':');
      size_t n = end ? size_t(end - p) : strlen(p);
      if (n == len && OPENSSL_strncasecmp(p, name, len) == 0) return true;
      if (!end) break;
      p = end + 1;
    }
    return false;
  }

  void take(const OSSL_DISPATCH* d) {
    switch (d->function_id) {
      case OSSL_FUNC_CIPHER_NEWCTX: newctx = OSSL_FUNC_cipher_newctx(d); break;
      case OSSL_FUNC_CIPHER_FREECTX: freectx = OSSL_FUNC_cipher_freectx(d); break;
      case OSSL_FUNC_CIPHER_ENCRYPT_INIT: encryptInit = OSSL_FUNC_cipher_encrypt_init(d); break;
      case OSSL_FUNC_CIPHER_DECRYPT_INIT: decryptInit = OSSL_FUNC_cipher_decrypt_init(d); break;
      case OSSL_FUNC_CIPHER_UPDATE: update = OSSL_FUNC_cipher_update(d); break;
      case OSSL_FUNC_CIPHER_FINAL: final = OSSL_FUNC_cipher_final(d); break;
      case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: getParams = OSSL_FUNC_cipher_get_ctx_params(d); break;
      case OSSL_FUNC_CIPHER_SET_CTX_PARAMS: setParams = OSSL_FUNC_cipher_set_ctx_params(d); break;
      default: break;
    }
  }
};

const ChachaPolyFunctions& chachaPoly() {
  static const ChachaPolyFunctions* f = new ChachaPolyFunctions;  // used until the process ends
  return *f;
}

}  // namespace

// One direction's cipher with the key already set up, in a few contexts: threads that share
// a batch's packets each find one of their own. A context past the first is set up by the
// first thread that finds the ones before it busy.
struct DataAead::Prepared {
  static constexpr size_t kContexts = 4;
  struct alignas(64) Slot {
    // Taken with try_lock only: a busy context is never waited for. A plain std::mutex, not
    // the checked Mutex: which slot a thread holds is chosen at run time, so the lock analysis
    // could not name it, and the slot guards nothing but its own context.
    std::mutex mu;
    void* ctx = nullptr;
  };
  Slot slots[kContexts];
  ~Prepared() {
    for (Slot& s : slots)
      if (s.ctx) chachaPoly().freectx(s.ctx);  // the provider wipes the key schedule
  }
  // A context with the key set, locked for the caller; none when all are busy or a new one
  // cannot be set up.
  Slot* acquire(const uint8_t* key, DataAead::Use use) {
    // Each thread starts at the context it had last, so threads sharing a batch do not keep
    // knocking on each other's.
    thread_local size_t last = 0;
    for (size_t i = 0; i < kContexts; i++) {
      Slot& s = slots[(last + i) % kContexts];
      if (!s.mu.try_lock()) continue;
      last = (last + i) % kContexts;
      if (s.ctx || setUp(s, key, use)) return &s;
      s.mu.unlock();
      return nullptr;
    }
    return nullptr;
  }
  static bool setUp(Slot& s, const uint8_t* key, DataAead::Use use) {
    const ChachaPolyFunctions& f = chachaPoly();
    void* ctx = f.newctx(f.provctx);
    if (!ctx) return false;
    int ok = use == DataAead::Use::Seal ? f.encryptInit(ctx, key, kKeyLen, nullptr, 0, nullptr)
                                        : f.decryptInit(ctx, key, kKeyLen, nullptr, 0, nullptr);
    if (ok != 1) {
      f.freectx(ctx);
      return false;
    }
    s.ctx = ctx;
    return true;
  }
};

namespace {
std::atomic<int> injectedFailures{0};  // live DataAead::FailureForTests
bool injectedFailure() { return injectedFailures.load(std::memory_order_relaxed) != 0; }
}  // namespace

DataAead::FailureForTests::FailureForTests() { injectedFailures++; }
DataAead::FailureForTests::~FailureForTests() { injectedFailures--; }

DataAead::DataAead() = default;
DataAead::~DataAead() = default;

void DataAead::setKey(const uint8_t key[kKeyLen], Use use) {
  sodiumInit();
  memcpy(key_.data(), key, kKeyLen);
  use_ = use;
  prepared_.reset();
  if (avx512::available()) return;  // no packet will take the library's contexts
  const ChachaPolyFunctions& f = chachaPoly();
  if (!f.usable) return;
  auto p = std::make_unique<Prepared>();
  if (Prepared::setUp(p->slots[0], key, use)) prepared_ = std::move(p);
}

// Every failure leaves zeros in the output: the plaintext of a packet sealed in place that is
// not going to be sent, or what a library wrote before it found the tag wrong.
bool DataAead::seal(uint64_t counter, const uint8_t* in, size_t len, uint8_t* out) const {
  bool ok = !injectedFailure() && sealPacket(counter, in, len, out);
  if (!ok) secureZero(out, len + kTagLen);
  return ok;
}

bool DataAead::open(uint64_t counter, const uint8_t* in, size_t len, uint8_t* out) const {
  if (len < kTagLen) return false;
  bool ok = openPacket(counter, in, len, out) && !injectedFailure();
  if (!ok) secureZero(out, len - kTagLen);
  return ok;
}

bool DataAead::sealTwo(const AeadPacket& a, const AeadPacket& b) const {
  bool ok = !injectedFailure();
  if (ok && a.len >= kWidePacket && b.len >= kWidePacket && avx512::available()) {
    avx512::sealTwo(key_.data(), a, b);
  } else if (ok) {
    bool sealedA = sealPacket(a.counter, a.in, a.len, a.out);
    ok = sealPacket(b.counter, b.in, b.len, b.out) && sealedA;
  }
  if (!ok) {
    secureZero(a.out, a.len + kTagLen);
    secureZero(b.out, b.len + kTagLen);
  }
  return ok;
}

void DataAead::openTwo(const AeadPacket& a, const AeadPacket& b, bool ok[2]) const {
  if (a.len >= kWidePacket + kTagLen && b.len >= kWidePacket + kTagLen && avx512::available()) {
    avx512::openTwo(key_.data(), a, b, ok);
  } else {
    ok[0] = openPacket(a.counter, a.in, a.len, a.out);
    ok[1] = openPacket(b.counter, b.in, b.len, b.out);
  }
  const AeadPacket* packets[2] = {&a, &b};
  for (int i = 0; i < 2; i++) {
    ok[i] = ok[i] && !injectedFailure();
    if (!ok[i] && packets[i]->len >= kTagLen) secureZero(packets[i]->out, packets[i]->len - kTagLen);
  }
}

bool DataAead::sealPacket(uint64_t counter, const uint8_t* in, size_t len, uint8_t* out) const {
  switch (ownPath(len)) {
    case Own::avx512: avx512::seal(key_.data(), counter, in, len, out); return true;
    case Own::avx2: avx2::seal(key_.data(), counter, in, len, out); return true;
    case Own::none: break;
  }
  uint8_t nonce[12];
  makeNonce(nonce, counter);
  if (len <= kShortPacket)
    return crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + len, nullptr, in, len,
                                                              nullptr, 0, nullptr, nonce,
                                                              key_.data()) == 0;
  Prepared* p = prepared_.get();
  Prepared::Slot* slot = p && use_ == Use::Seal ? p->acquire(key_.data(), use_) : nullptr;
  if (!slot) return aeadSeal(key_.data(), counter, in, len, {}, out);
  std::lock_guard lk(slot->mu, std::adopt_lock);
  const ChachaPolyFunctions& f = chachaPoly();
  void* ctx = slot->ctx;
  size_t n = 0;
  if (f.encryptInit(ctx, nullptr, 0, nonce, sizeof nonce, nullptr) != 1) return false;
  if (f.update(ctx, out, &n, len, in, len) != 1 || n != len) return false;
  if (f.final(ctx, out + len, &n, kTagLen) != 1) return false;
  OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + len, kTagLen),
                      OSSL_PARAM_construct_end()};
  return f.getParams(ctx, tag) == 1;
}

bool DataAead::openPacket(uint64_t counter, const uint8_t* in, size_t len, uint8_t* out) const {
  if (len < kTagLen) return false;
  size_t plen = len - kTagLen;
  switch (ownPath(plen)) {
    case Own::avx512: return avx512::open(key_.data(), counter, in, len, out);
    case Own::avx2: return avx2::open(key_.data(), counter, in, len, out);
    case Own::none: break;
  }
  uint8_t nonce[12];
  makeNonce(nonce, counter);
  if (plen <= kShortPacket)
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, in, plen, in + plen,
                                                              nullptr, 0, nonce, key_.data()) == 0;
  Prepared* p = prepared_.get();
  Prepared::Slot* slot = p && use_ == Use::Open ? p->acquire(key_.data(), use_) : nullptr;
  if (!slot) return aeadOpen(key_.data(), counter, in, len, {}, out);
  std::lock_guard lk(slot->mu, std::adopt_lock);
  const ChachaPolyFunctions& f = chachaPoly();
  void* ctx = slot->ctx;
  uint8_t tagCopy[kTagLen];
  memcpy(tagCopy, in + plen, kTagLen);  // in-place decryption must not lose the tag
  OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tagCopy, kTagLen),
                      OSSL_PARAM_construct_end()};
  size_t n = 0;
  if (f.decryptInit(ctx, nullptr, 0, nonce, sizeof nonce, nullptr) != 1) return false;
  if (f.setParams(ctx, tag) != 1) return false;
  if (f.update(ctx, out, &n, plen, in, plen) != 1 || n != plen) return false;
  return f.final(ctx, out + plen, &n, 0) == 1;
}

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
  // getentropy is on both systems (glibc 2.25, macOS 10.12) and serves at most 256 bytes a call.
  while (n > 0) {
    size_t chunk = n < 256 ? n : 256;
    if (getentropy(p, chunk) != 0) return sysError("secure random source", errno);
    p += chunk;
    n -= chunk;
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

namespace {

bool sealOnce(const uint8_t key[kKeyLen], uint64_t counter, const uint8_t* in, size_t len,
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

bool openOnce(const uint8_t key[kKeyLen], uint64_t counter, const uint8_t* in, size_t len,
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

}  // namespace

bool aeadSeal(const uint8_t key[kKeyLen], uint64_t counter, const uint8_t* in, size_t len,
              std::span<const uint8_t> ad, uint8_t* out) {
  bool ok = sealOnce(key, counter, in, len, ad, out);
  if (!ok) secureZero(out, len + kTagLen);
  return ok;
}

// OpenSSL writes the plaintext before it checks the tag.
bool aeadOpen(const uint8_t key[kKeyLen], uint64_t counter, const uint8_t* in, size_t len,
              std::span<const uint8_t> ad, uint8_t* out) {
  if (len < kTagLen) return false;
  bool ok = openOnce(key, counter, in, len, ad, out);
  if (!ok) secureZero(out, len - kTagLen);
  return ok;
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
