#include "util/chacha_poly_avx512.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <vector>

namespace tavrin {
namespace {

// libsodium's ChaCha20-Poly1305 with WireGuard's nonce, as the reference.
std::vector<uint8_t> referenceSeal(const uint8_t key[32], uint64_t counter, const std::vector<uint8_t>& plain) {
  uint8_t nonce[12] = {};
  for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(counter >> (8 * i));
  std::vector<uint8_t> out(plain.size() + 16);
  unsigned long long n = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &n, plain.data(), plain.size(), nullptr, 0,
                                            nullptr, nonce, key);
  return out;
}

// Every length up to a few hundred (every tail of the sixteen-block and eight-block steps)
// and longer random ones, random keys and counters, in place and not; each sealed packet
// opens, and any flipped bit makes opening fail without writing a byte.
TEST(Avx512Aead, SealsLikeLibsodiumAndOpensOnlyWhatIsIntact) {
  if (!avx512::available()) GTEST_SKIP() << "this processor has no AVX-512";
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(7);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; n++) lengths.push_back(n);
  for (size_t n : {1023, 1024, 1025, 1420, 1436, 1440, 2047, 9000, 65535}) lengths.push_back(n);
  for (int i = 0; i < 40; i++) lengths.push_back(size_t(rng() % 70000));
  for (size_t len : lengths) {
    uint8_t key[32];
    for (auto& b : key) b = uint8_t(rng());
    uint64_t counter = rng() >> (rng() % 64);
    std::vector<uint8_t> plain(len);
    for (auto& b : plain) b = uint8_t(rng());
    std::vector<uint8_t> ref = referenceSeal(key, counter, plain);

    std::vector<uint8_t> sealed(len + 16);
    avx512::seal(key, counter, plain.data(), len, sealed.data());
    ASSERT_EQ(sealed, ref) << len;
    std::vector<uint8_t> inPlace = plain;
    inPlace.resize(len + 16);
    avx512::seal(key, counter, inPlace.data(), len, inPlace.data());
    ASSERT_EQ(inPlace, ref) << len;

    std::vector<uint8_t> opened(len + 1, 0xee);
    ASSERT_TRUE(avx512::open(key, counter, ref.data(), ref.size(), opened.data())) << len;
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened.begin())) << len;
    EXPECT_EQ(opened[len], 0xee) << len;  // nothing past the plaintext
    ASSERT_TRUE(avx512::open(key, counter, inPlace.data(), inPlace.size(), inPlace.data())) << len;
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), inPlace.begin())) << len;

    std::vector<uint8_t> untouched(len + 1, 0xee);
    auto bad = ref;
    bad[rng() % bad.size()] ^= uint8_t(1u << (rng() % 8));
    EXPECT_FALSE(avx512::open(key, counter, bad.data(), bad.size(), untouched.data())) << len;
    EXPECT_FALSE(avx512::open(key, counter + 1, ref.data(), ref.size(), untouched.data())) << len;
    EXPECT_EQ(untouched, std::vector<uint8_t>(len + 1, 0xee)) << len;
  }
  uint8_t key[32] = {}, tiny[15] = {};
  EXPECT_FALSE(avx512::open(key, 0, tiny, sizeof tiny, tiny));
}

// Poly1305 against libsodium where the carries are largest: the greatest r the clamp allows,
// s all ones and messages of all-ones bytes, besides zeros and random ones, over lengths that
// end in every position of a block and of a sixteen-block step, over one, two and three steps,
// and then some longer ones.
TEST(Avx512Aead, Poly1305MatchesLibsodiumAtTheEdges) {
  if (!avx512::available()) GTEST_SKIP() << "this processor has no AVX-512";
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(11);
  std::vector<std::vector<uint8_t>> keys = {std::vector<uint8_t>(32, 0xff), std::vector<uint8_t>(32, 0)};
  keys.back()[0] = 1;  // r = 1
  for (int i = 0; i < 4; i++) {
    std::vector<uint8_t> k(32);
    for (auto& b : k) b = uint8_t(rng());
    keys.push_back(k);
  }
  for (const auto& key : keys) {
    for (size_t len = 0; len <= 4200; len += (len < 800 ? 1 : 173)) {
      for (int fill = 0; fill < 3; fill++) {
        std::vector<uint8_t> msg(len, fill == 0 ? 0xff : 0);
        if (fill == 2)
          for (auto& b : msg) b = uint8_t(rng());
        uint8_t ours[16], ref[16];
        avx512::poly1305(key.data(), msg.data(), len, ours);
        crypto_onetimeauth_poly1305(ref, msg.data(), len, key.data());
        ASSERT_EQ(std::vector<uint8_t>(ours, ours + 16), std::vector<uint8_t>(ref, ref + 16))
            << "length " << len << " fill " << fill << " key " << int(key[0]);
      }
    }
  }
}

}  // namespace
}  // namespace tavrin
