#include "util/chacha_poly_avx512.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tavrin {
namespace {

std::vector<uint8_t> fromHex(const std::string& text) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < text.size(); i += 2) v.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
  return v;
}

// Each test runs on both builds of the code: the native one where the processor has AVX-512,
// the one over SIMDe's portable intrinsics wherever the tests were built with it.
class Avx512Aead : public ::testing::TestWithParam<const avx512::Functions*> {
 protected:
  void SetUp() override {
    if (!f.available()) GTEST_SKIP() << "this processor has no AVX-512";
    ASSERT_GE(sodium_init(), 0);
  }
  const avx512::Functions& f = *GetParam();
};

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
TEST_P(Avx512Aead, SealsLikeLibsodiumAndOpensOnlyWhatIsIntact) {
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
    f.seal(key, counter, plain.data(), len, sealed.data());
    ASSERT_EQ(sealed, ref) << len;
    std::vector<uint8_t> inPlace = plain;
    inPlace.resize(len + 16);
    f.seal(key, counter, inPlace.data(), len, inPlace.data());
    ASSERT_EQ(inPlace, ref) << len;

    std::vector<uint8_t> opened(len + 1, 0xee);
    ASSERT_TRUE(f.open(key, counter, ref.data(), ref.size(), opened.data())) << len;
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened.begin())) << len;
    EXPECT_EQ(opened[len], 0xee) << len;  // nothing past the plaintext
    ASSERT_TRUE(f.open(key, counter, inPlace.data(), inPlace.size(), inPlace.data())) << len;
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), inPlace.begin())) << len;

    std::vector<uint8_t> untouched(len + 1, 0xee);
    auto bad = ref;
    bad[rng() % bad.size()] ^= uint8_t(1u << (rng() % 8));
    EXPECT_FALSE(f.open(key, counter, bad.data(), bad.size(), untouched.data())) << len;
    EXPECT_FALSE(f.open(key, counter + 1, ref.data(), ref.size(), untouched.data())) << len;
    EXPECT_EQ(untouched, std::vector<uint8_t>(len + 1, 0xee)) << len;
  }
  uint8_t key[32] = {}, tiny[15] = {};
  EXPECT_FALSE(f.open(key, 0, tiny, sizeof tiny, tiny));
}

// Poly1305 against libsodium where the carries are largest: the greatest r the clamp allows,
// s all ones and messages of all-ones bytes, besides zeros and random ones, over lengths that
// end in every position of a block and of a sixteen-block step, over one, two and three steps,
// and then some longer ones.
TEST_P(Avx512Aead, Poly1305MatchesLibsodiumAtTheEdges) {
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
        f.poly1305(key.data(), msg.data(), len, ours);
        crypto_onetimeauth_poly1305(ref, msg.data(), len, key.data());
        ASSERT_EQ(std::vector<uint8_t>(ours, ours + 16), std::vector<uint8_t>(ref, ref + 16))
            << "length " << len << " fill " << fill << " key " << int(key[0]);
      }
    }
  }
}

// RFC 8439's vectors that fit WireGuard's nonce (its first four bytes zero) and no associated
// data: ChaCha20 key stream blocks (appendix A.1 and section 2.6.2's one-time key) and
// Poly1305 (section 2.5.2 and appendix A.3, whose last ones are chosen for the carries).
TEST_P(Avx512Aead, Rfc8439Vectors) {
  struct Block {
    const char* key;
    uint64_t counter;  // the nonce's last eight bytes, little-endian
    size_t block;
    const char* keyStream;  // block 0: the one-time key, its first half
  };
  const std::string zeroKey(64, '0');
  const Block blocks[] = {
      {zeroKey.c_str(), 0, 1,
       "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43d57133b074d839d5"
       "31ed1f28510afb45ace10a1f4b794d6f"},
      {"0000000000000000000000000000000000000000000000000000000000000001", 0, 1,
       "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a8eca00bbb4a73bdad192b5c42f73f2fd"
       "4e273644c8b36125a64addeb006c13a0"},
      {"00ff000000000000000000000000000000000000000000000000000000000000", 0, 2,
       "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca13b25aa26cb4a648cb9b9d1be65b2c09"
       "24a66c54d545ec1b7374f4872e99f096"},
      {zeroKey.c_str(), uint64_t(2) << 56, 0, "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c7"},
      {"808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", 0x0706050403020100, 0,
       "8ad5a08b905f81cc815040274ab29471a833b637e3fd0da508dbb8e2fdd1a646"},
  };
  for (const Block& b : blocks) {
    std::vector<uint8_t> key = fromHex(b.key), want = fromHex(b.keyStream);
    if (b.block > 0) {  // sealing zeros gives the key stream from block 1 on
      std::vector<uint8_t> zeros(64 * b.block), out(zeros.size() + 16);
      f.seal(key.data(), b.counter, zeros.data(), zeros.size(), out.data());
      EXPECT_EQ(std::vector<uint8_t>(out.begin() + long(64 * (b.block - 1)), out.begin() + long(64 * b.block)), want)
          << b.keyStream;
    } else {  // an empty packet's tag is the one-time key's over the lengths block
      uint8_t out[16], lengths[16] = {}, expected[16];
      f.seal(key.data(), b.counter, nullptr, 0, out);
      crypto_onetimeauth_poly1305(expected, lengths, sizeof lengths, want.data());
      EXPECT_EQ(std::vector<uint8_t>(out, out + 16), std::vector<uint8_t>(expected, expected + 16)) << b.keyStream;
    }
  }

  struct Mac {
    std::string key, message, tag;
  };
  const std::string ones(32, 'f'), r1 = "01000000000000000000000000000000", r2 = "02" + std::string(30, '0'),
                    s0(32, '0'), r10 = "01000000000000000400000000000000";
  const std::string forum = "Cryptographic Forum Research Group";
  const std::string m10 =
      "e33594d7505e43b900000000000000003394d7505e4379cd010000000000000000000000000000000000000000000000"
      "01000000000000000000000000000000";
  const Mac macs[] = {
      {"85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b",
       [&] {
         std::string h;
         for (unsigned char c : forum) h += "0123456789abcdef"[c >> 4], h += "0123456789abcdef"[c & 15];
         return h;
       }(),
       "a8061dc1305136c6c22b8baf0c0127a9"},
      {std::string(64, '0'), std::string(128, '0'), std::string(32, '0')},
      {r2 + s0, ones, "03" + std::string(30, '0')},
      {r2 + ones, r2, "03" + std::string(30, '0')},
      {r1 + s0, ones + "f0" + std::string(30, 'f') + "11" + std::string(30, '0'), "05" + std::string(30, '0')},
      {r1 + s0, ones + "fb" + [] { std::string fe; for (int i = 0; i < 15; i++) fe += "fe"; return fe; }() +
                    [] { std::string o; for (int i = 0; i < 16; i++) o += "01"; return o; }(),
       std::string(32, '0')},
      {r2 + s0, "fd" + std::string(30, 'f'), "fa" + std::string(30, 'f')},
      {r10 + s0, m10, "14000000000000005500000000000000"},
      {r10 + s0, m10.substr(0, 96), "13" + std::string(30, '0')},
  };
  for (const Mac& m : macs) {
    std::vector<uint8_t> key = fromHex(m.key), message = fromHex(m.message);
    uint8_t tag[16];
    f.poly1305(key.data(), message.data(), message.size(), tag);
    EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), fromHex(m.tag)) << m.message;
  }
}

const avx512::Functions* builds[] = {
    &avx512::native,
#if defined(TAVRIN_TEST_AVX512_EMULATED)
    &avx512::emulated,
#endif
};
INSTANTIATE_TEST_SUITE_P(Build, Avx512Aead, ::testing::ValuesIn(builds),
                         [](const auto& info) { return std::string(info.param->name); });

#if defined(__x86_64__)
// The data path takes the AVX-512 code exactly where the processor has it, unless
// TAVRIN_NO_AVX512 asks otherwise with a value other than "" or "0" (the suite runs this test
// without it, with 1 and with 0).
TEST(Avx512Switch, FollowsTheProcessorAndTheVariable) {
  const char* v = std::getenv("TAVRIN_NO_AVX512");
  bool off = v && *v && std::strcmp(v, "0") != 0;
  bool processor = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vl");
  EXPECT_EQ(avx512::available(), processor && !off);
}
#endif

}  // namespace
}  // namespace tavrin
