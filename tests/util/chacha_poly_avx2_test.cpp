#include "util/chacha_poly_avx2.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes fromHex(const std::string& text) {
  Bytes v;
  for (size_t i = 0; i + 1 < text.size(); i += 2) v.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
  return v;
}

// Each test runs on both builds of the code: the native one where the processor has AVX2,
// the one over SIMDe's portable intrinsics wherever the tests were built with it.
class Avx2Aead : public ::testing::TestWithParam<const avx2::Functions*> {
 protected:
  void SetUp() override {
    if (!f.available()) GTEST_SKIP() << "this processor has no AVX2";
    ASSERT_GE(sodium_init(), 0);
  }
  const avx2::Functions& f = *GetParam();
};

// libsodium's ChaCha20-Poly1305 with WireGuard's nonce, as the reference.
Bytes referenceSeal(const uint8_t key[32], uint64_t counter, const Bytes& plain) {
  uint8_t nonce[12] = {};
  for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(counter >> (8 * i));
  Bytes out(plain.size() + 16);
  unsigned long long n = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &n, plain.data(), plain.size(), nullptr, 0, nullptr, nonce,
                                            key);
  return out;
}

// One packet's case: its key, counter, plaintext and libsodium's sealing of it.
struct Case {
  uint8_t key[32];
  uint64_t counter;
  Bytes plain, sealed;
};

Case randomCase(std::mt19937_64& rng, size_t len) {
  Case c;
  for (auto& b : c.key) b = uint8_t(rng());
  c.counter = rng() >> (rng() % 64);
  c.plain.resize(len);
  for (auto& b : c.plain) b = uint8_t(rng());
  c.sealed = referenceSeal(c.key, c.counter, c.plain);
  return c;
}

// Every length 0..2048 (every tail of a block, of the eight-block steps of both algorithms)
// and a few long ones, random keys and counters, in place and not: sealing gives libsodium's
// bytes, opening them gives the plaintext and writes nothing past it, and a flipped bit
// anywhere (or the wrong counter) makes opening fail without writing a byte.
TEST_P(Avx2Aead, SealsAndOpensLikeLibsodiumAtEveryLength) {
  std::mt19937_64 rng(7);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 2048; n++) lengths.push_back(n);
  for (size_t n : {4095, 4096, 9000, 65535}) lengths.push_back(n);
  for (size_t len : lengths) {
    Case c = randomCase(rng, len);
    for (bool inPlace : {false, true}) {
      Bytes out(len + 16);
      if (inPlace) std::copy(c.plain.begin(), c.plain.end(), out.begin());
      f.seal(c.key, c.counter, inPlace ? out.data() : c.plain.data(), len, out.data());
      ASSERT_EQ(out, c.sealed) << len << (inPlace ? " in place" : "");

      Bytes in = c.sealed, opened(len + 1, 0xee);
      uint8_t* to = inPlace ? in.data() : opened.data();
      ASSERT_TRUE(f.open(c.key, c.counter, in.data(), in.size(), to)) << len;
      EXPECT_TRUE(std::equal(c.plain.begin(), c.plain.end(), to)) << len;
      EXPECT_EQ(opened[len], 0xee) << len;  // nothing past the plaintext

      Bytes bad = c.sealed;
      bad[rng() % bad.size()] ^= uint8_t(1u << (rng() % 8));
      Bytes badCopy = bad, untouched(len + 1, 0xee);
      EXPECT_FALSE(f.open(c.key, c.counter, bad.data(), bad.size(), inPlace ? bad.data() : untouched.data())) << len;
      EXPECT_FALSE(f.open(c.key, c.counter + 1, c.sealed.data(), c.sealed.size(), untouched.data())) << len;
      EXPECT_EQ(untouched, Bytes(len + 1, 0xee)) << len;
      EXPECT_EQ(bad, badCopy) << len;
    }
  }
  uint8_t key[32] = {}, tiny[15] = {};
  EXPECT_FALSE(f.open(key, 0, tiny, sizeof tiny, tiny));
}

// Two packets a call, of random lengths up to 2048 under one key, in place and not, with
// either, both or neither tampered: each comes out as alone.
TEST_P(Avx2Aead, TwoPacketsACallAsAlone) {
  std::mt19937_64 rng(13);
  for (int round = 0; round < 400; round++) {
    Case a = randomCase(rng, rng() % 2049), b = randomCase(rng, rng() % 2049);
    memcpy(b.key, a.key, 32);
    b.sealed = referenceSeal(b.key, b.counter, b.plain);
    bool inPlace = round % 2;
    Bytes outA(a.plain.size() + 16), outB(b.plain.size() + 16);
    std::copy(a.plain.begin(), a.plain.end(), outA.begin());
    std::copy(b.plain.begin(), b.plain.end(), outB.begin());
    f.sealTwo(a.key, {a.counter, inPlace ? outA.data() : a.plain.data(), a.plain.size(), outA.data()},
              {b.counter, inPlace ? outB.data() : b.plain.data(), b.plain.size(), outB.data()});
    ASSERT_EQ(outA, a.sealed) << round;
    ASSERT_EQ(outB, b.sealed) << round;

    bool tamperA = round / 2 % 2, tamperB = round / 4 % 2;
    Bytes inA = a.sealed, inB = b.sealed;
    if (tamperA) inA[rng() % inA.size()] ^= 0x40;
    if (tamperB) inB[rng() % inB.size()] ^= 0x02;
    Bytes beforeA = inA, beforeB = inB, plainA(a.plain.size(), 0x5a), plainB(b.plain.size(), 0x5a);
    bool ok[2] = {tamperA, tamperB};
    f.openTwo(a.key, {a.counter, inA.data(), inA.size(), inPlace ? inA.data() : plainA.data()},
              {b.counter, inB.data(), inB.size(), inPlace ? inB.data() : plainB.data()}, ok);
    EXPECT_EQ(ok[0], !tamperA) << round;
    EXPECT_EQ(ok[1], !tamperB) << round;
    const Bytes& gotA = inPlace ? inA : plainA;
    const Bytes& gotB = inPlace ? inB : plainB;
    EXPECT_TRUE(tamperA ? gotA == (inPlace ? beforeA : Bytes(a.plain.size(), 0x5a))
                        : std::equal(a.plain.begin(), a.plain.end(), gotA.begin()))
        << round;
    EXPECT_TRUE(tamperB ? gotB == (inPlace ? beforeB : Bytes(b.plain.size(), 0x5a))
                        : std::equal(b.plain.begin(), b.plain.end(), gotB.begin()))
        << round;
  }
}

// Poly1305 against libsodium where the carries are largest: the greatest r the clamp allows,
// s all ones and messages of all-ones bytes, besides zeros and random ones, over lengths that
// end in every position of a block and of an eight-block step, and longer ones.
TEST_P(Avx2Aead, Poly1305MatchesLibsodiumAtTheEdges) {
  std::mt19937_64 rng(11);
  std::vector<Bytes> keys = {Bytes(32, 0xff), Bytes(32, 0)};
  keys.back()[0] = 1;  // r = 1
  for (int i = 0; i < 4; i++) {
    Bytes k(32);
    for (auto& b : k) b = uint8_t(rng());
    keys.push_back(k);
  }
  for (const auto& key : keys)
    for (size_t len = 0; len <= 4200; len += (len < 600 ? 1 : 173))
      for (int fill = 0; fill < 3; fill++) {
        Bytes msg(len, fill == 0 ? 0xff : 0);
        if (fill == 2)
          for (auto& b : msg) b = uint8_t(rng());
        uint8_t ours[16], ref[16];
        f.poly1305(key.data(), msg.data(), len, ours);
        crypto_onetimeauth_poly1305(ref, msg.data(), len, key.data());
        ASSERT_EQ(Bytes(ours, ours + 16), Bytes(ref, ref + 16)) << "length " << len << " fill " << fill;
      }
}

// RFC 8439's vectors that fit WireGuard's nonce (its first four bytes zero) and no associated
// data: ChaCha20 key stream blocks (appendix A.1 and section 2.6.2's one-time key) and
// Poly1305 (section 2.5.2 and appendix A.3, whose last ones are chosen for the carries).
TEST_P(Avx2Aead, Rfc8439Vectors) {
  struct Block {
    std::string key;
    uint64_t counter;  // the nonce's last eight bytes, little-endian
    size_t block;
    const char* keyStream;  // block 0: the one-time key, its first half
  };
  const std::string zeroKey(64, '0');
  const Block blocks[] = {
      {zeroKey, 0, 1,
       "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43d57133b074d839d5"
       "31ed1f28510afb45ace10a1f4b794d6f"},
      {std::string(63, '0') + "1", 0, 1,
       "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a8eca00bbb4a73bdad192b5c42f73f2fd"
       "4e273644c8b36125a64addeb006c13a0"},
      {"00ff" + std::string(60, '0'), 0, 2,
       "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca13b25aa26cb4a648cb9b9d1be65b2c09"
       "24a66c54d545ec1b7374f4872e99f096"},
      {zeroKey, uint64_t(2) << 56, 0, "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c7"},
      {"808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", 0x0706050403020100, 0,
       "8ad5a08b905f81cc815040274ab29471a833b637e3fd0da508dbb8e2fdd1a646"},
  };
  for (const Block& b : blocks) {
    Bytes key = fromHex(b.key), want = fromHex(b.keyStream);
    if (b.block > 0) {  // sealing zeros gives the key stream from block 1 on
      Bytes zeros(64 * b.block), out(zeros.size() + 16);
      f.seal(key.data(), b.counter, zeros.data(), zeros.size(), out.data());
      EXPECT_EQ(Bytes(out.begin() + long(64 * (b.block - 1)), out.begin() + long(64 * b.block)), want) << b.keyStream;
    } else {  // an empty packet's tag is the one-time key's over the lengths block
      uint8_t out[16], lengths[16] = {}, expected[16];
      f.seal(key.data(), b.counter, nullptr, 0, out);
      crypto_onetimeauth_poly1305(expected, lengths, sizeof lengths, want.data());
      EXPECT_EQ(Bytes(out, out + 16), Bytes(expected, expected + 16)) << b.keyStream;
    }
  }

  struct Mac {
    std::string key, message, tag;
  };
  auto repeat = [](const char* two, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += two;
    return s;
  };
  std::string forum;
  for (unsigned char c : std::string("Cryptographic Forum Research Group"))
    forum += "0123456789abcdef"[c >> 4], forum += "0123456789abcdef"[c & 15];
  const std::string ones(32, 'f'), r1 = "01" + std::string(30, '0'), r2 = "02" + std::string(30, '0'),
                    s0(32, '0'), r10 = "01000000000000000400000000000000";
  const std::string m10 =
      "e33594d7505e43b900000000000000003394d7505e4379cd010000000000000000000000000000000000000000000000"
      "01000000000000000000000000000000";
  const Mac macs[] = {
      {"85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b", forum, "a8061dc1305136c6c22b8baf0c0127a9"},
      {std::string(64, '0'), std::string(128, '0'), std::string(32, '0')},
      {r2 + s0, ones, "03" + std::string(30, '0')},
      {r2 + ones, r2, "03" + std::string(30, '0')},
      {r1 + s0, ones + "f0" + std::string(30, 'f') + "11" + std::string(30, '0'), "05" + std::string(30, '0')},
      {r1 + s0, ones + "fb" + repeat("fe", 15) + repeat("01", 16), std::string(32, '0')},
      {r2 + s0, "fd" + std::string(30, 'f'), "fa" + std::string(30, 'f')},
      {r10 + s0, m10, "14000000000000005500000000000000"},
      {r10 + s0, m10.substr(0, 96), "13" + std::string(30, '0')},
  };
  for (const Mac& m : macs) {
    Bytes key = fromHex(m.key), message = fromHex(m.message);
    uint8_t tag[16];
    f.poly1305(key.data(), message.data(), message.size(), tag);
    EXPECT_EQ(Bytes(tag, tag + 16), fromHex(m.tag)) << m.message;
  }
}

const avx2::Functions* builds[] = {
    &avx2::native,
#if defined(TAVRIN_TEST_AVX2_EMULATED)
    &avx2::emulated,
#endif
};
INSTANTIATE_TEST_SUITE_P(Build, Avx2Aead, ::testing::ValuesIn(builds),
                         [](const auto& info) { return std::string(info.param->name); });

#if defined(__x86_64__)
// The AVX2 code is available exactly where the processor has it, unless TAVRIN_NO_AVX2 asks
// otherwise with a value other than "" or "0" (the suite runs this test without it and with 1).
TEST(Avx2Switch, FollowsTheProcessorAndTheVariable) {
  const char* v = std::getenv("TAVRIN_NO_AVX2");
  bool off = v && *v && std::strcmp(v, "0") != 0;
  EXPECT_EQ(avx2::available(), __builtin_cpu_supports("avx2") && !off);
}
#endif

}  // namespace
}  // namespace tavrin
