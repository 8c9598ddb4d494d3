/*
 * Checks the crypto primitives one by one, against OpenSSL, libsodium or fixed answers, so a
 * change in their bytes shows up here. The one-shot seal is first matched to libsodium, then
 * serves as the reference for the prepared keys, whose single-packet calls in turn are the
 * reference for the two-packet ones. A break in an early test can therefore make later ones fail
 * too. The failure tests rest on one rule: an output buffer holds zeros after a call that did not
 * succeed. Each test builds its own keys and buffers and shares no state with the others.
 */
#include "util/crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

// Writes two lowercase digits a byte, high half first, so 0x5a gives "5a". The case matters, since
// the results are compared as strings with lowercase answers.
std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// The reference hash. Without a key it takes OpenSSL's plain digest, whose output is always 32
// bytes, so outLen must be 32 then; with a key it takes the MAC, which can be asked for a shorter
// output.
std::vector<uint8_t> opensslBlake2s(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data,
                                    size_t outLen) {
  std::vector<uint8_t> out(outLen);
  if (key.empty()) {
    unsigned n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname("BLAKE2S-256"),
                         nullptr),
              1);
    return out;
  }
  EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(m);
  // The parameter array keeps a pointer to sz, not its value, so sz has to live until EVP_MAC_init
  // has read it.
  size_t sz = outLen;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &sz), OSSL_PARAM_END};
  EXPECT_EQ(EVP_MAC_init(c, key.data(), key.size(), params), 1);
  EVP_MAC_update(c, data.data(), data.size());
  size_t n = 0;
  EVP_MAC_final(c, out.data(), &n, out.size());
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(m);
  return out;
}

// The second hash gets a key but no update call, so final alone must process the block that holds
// the padded key.
TEST(Blake2s, KnownAnswers) {
  uint8_t out[32];
  Blake2s h(32);
  h.update("abc", 3);
  h.final(out);
  EXPECT_EQ(hex(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");

  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = uint8_t(i);
  Blake2s k(32, key, 32);
  k.final(out);
  EXPECT_EQ(hex(out, 32), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
}

// Our BLAKE2s against OpenSSL's on random inputs fed in random pieces, keyed and unkeyed.
TEST(Blake2s, MatchesOpenSsl) {
  // The fixed seed makes every run draw the same inputs, so a failing round number can be
  // reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; round++) {
    // Even rounds have no key, odd ones a key of 1 to 32 bytes, the whole range BLAKE2s accepts.
    std::vector<uint8_t> data(rng() % 300), key((round % 2) ? 1 + rng() % 32 : 0);
    for (auto& b : data) b = uint8_t(rng());
    for (auto& b : key) b = uint8_t(rng());
    // Round 1 asks for 16 bytes and round 3 for 32, both keyed; even rounds stay at 32 because the
    // unkeyed reference has no other size.
    size_t outLen = key.empty() ? 32 : (round % 4 == 1 ? 16 : 32);
    Blake2s h(outLen, key.data(), key.size());
    size_t pos = 0;
    while (pos < data.size()) {
      // Pieces run from 0 to 69 bytes: empty updates must change nothing, and a piece over the
      // 64-byte block can finish one block and go into the next. A draw of 0 only repeats the
      // loop.
      size_t n = std::min(data.size() - pos, size_t(rng() % 70));
      h.update(data.data() + pos, n);
      pos += n;
    }
    std::vector<uint8_t> ours(outLen);
    h.final(ours.data());
    ASSERT_EQ(ours, opensslBlake2s(key, data, outLen)) << "round " << round;
  }
}

TEST(Aead, SealsLikeLibsodiumAndRejectsTampering) {
  Key key;
  // randomBytes gives a false value on success, hence ASSERT_FALSE.
  ASSERT_FALSE(randomBytes(key.data(), key.size()));
  std::vector<uint8_t> plain(1000, 0x5a), ad = {1, 2, 3};
  std::vector<uint8_t> sealed(plain.size() + kTagLen);
  // The counter's eight bytes all differ, so a wrong byte order in the nonce cannot go unnoticed.
  ASSERT_TRUE(aeadSeal(key.data(), 0x0102030405060708ull, plain.data(), plain.size(), ad, sealed.data()));

  // The nonce is 32 zero bits then the little-endian counter.
  uint8_t nonce[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  std::vector<uint8_t> ref(plain.size() + kTagLen);
  unsigned long long n = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(ref.data(), &n, plain.data(), plain.size(), ad.data(),
                                            ad.size(), nullptr, nonce, key.data());
  EXPECT_EQ(sealed, ref);

  std::vector<uint8_t> opened(plain.size());
  EXPECT_TRUE(aeadOpen(key.data(), 0x0102030405060708ull, sealed.data(), sealed.size(), ad, opened.data()));
  EXPECT_EQ(opened, plain);
  EXPECT_FALSE(aeadOpen(key.data(), 1, sealed.data(), sealed.size(), ad, opened.data()));
  // Bytes 0 and 500 lie in the ciphertext, the last one (1015) in the tag; a change to either part
  // must be refused.
  for (size_t i : {size_t(0), size_t(500), sealed.size() - 1}) {
    auto bad = sealed;
    bad[i] ^= 1;
    EXPECT_FALSE(aeadOpen(key.data(), 0x0102030405060708ull, bad.data(), bad.size(), ad, opened.data()));
  }
  // In place, both ways.
  auto buf = plain;
  // The tag is written right after the ciphertext, so the buffer needs its room before sealing in
  // place. The bytes past the plaintext are left out of the last comparison.
  buf.resize(plain.size() + kTagLen);
  ASSERT_TRUE(aeadSeal(key.data(), 9, buf.data(), plain.size(), {}, buf.data()));
  ASSERT_TRUE(aeadOpen(key.data(), 9, buf.data(), buf.size(), {}, buf.data()));
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
}

// The data path's prepared keys give aeadSeal's bytes at every length (short packets and long
// ones take different libraries), in place and not, for the direction prepared and the other.
TEST(DataAead, SealsAndOpensLikeTheOneShotFunctions) {
  Key key;
  ASSERT_FALSE(randomBytes(key.data(), key.size()));
  DataAead sealer, opener;
  sealer.setKey(key.data(), DataAead::Use::Seal);
  opener.setKey(key.data(), DataAead::Use::Open);
  const uint64_t counter = 0x0102030405060708ull;
  for (size_t len : {0, 1, 16, 63, 511, 512, 513, 1024, 1440, 9000, 65535}) {
    std::vector<uint8_t> plain(len);
    // The factor 7 is odd, so the pattern repeats only after 256 bytes and 64-byte blocks swapped
    // within that span would show.
    for (size_t i = 0; i < len; i++) plain[i] = uint8_t(i * 7 + len);
    std::vector<uint8_t> ref(len + kTagLen);
    ASSERT_TRUE(aeadSeal(key.data(), counter, plain.data(), len, {}, ref.data()));
    for (DataAead* d : {&sealer, &opener}) {
      std::vector<uint8_t> sealed(len + kTagLen);
      ASSERT_TRUE(d->seal(counter, plain.data(), len, sealed.data())) << len;
      EXPECT_EQ(sealed, ref) << len;
      auto buf = plain;
      buf.resize(len + kTagLen);
      ASSERT_TRUE(d->seal(counter, buf.data(), len, buf.data())) << len;
      EXPECT_EQ(buf, ref) << len;
    }
    for (DataAead* d : {&opener, &sealer}) {
      std::vector<uint8_t> opened(len);
      ASSERT_TRUE(d->open(counter, ref.data(), ref.size(), opened.data())) << len;
      EXPECT_EQ(opened, plain) << len;
      auto buf = ref;
      ASSERT_TRUE(d->open(counter, buf.data(), buf.size(), buf.data())) << len;
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin())) << len;
      // This comes after the check of opened, because a failed open overwrites its output.
      EXPECT_FALSE(d->open(counter + 1, ref.data(), ref.size(), opened.data())) << len;
      // At length 1440 these are bytes 0, 720 and 1455; at length 0 all three fall in the tag,
      // which is then the whole packet.
      for (size_t at : {size_t(0), len / 2, ref.size() - 1}) {
        auto bad = ref;
        bad[at] ^= 0x80;
        EXPECT_FALSE(d->open(counter, bad.data(), bad.size(), opened.data())) << len << " " << at;
      }
    }
  }
  // The length given is more than the one-byte buffer holds, so the call must refuse on the length
  // alone, before it reads input or subtracts the tag's size.
  std::vector<uint8_t> shortOut(1);
  EXPECT_FALSE(opener.open(counter, shortOut.data(), kTagLen - 1, shortOut.data()));
}

// Two packets at once give each packet's bytes as one call would, whatever the pair of
// lengths (both full-size, one short, both short); opening reports each packet apart.
TEST(DataAead, TwoAtOnceMatchOneAtATime) {
  Key key;
  ASSERT_FALSE(randomBytes(key.data(), key.size()));
  DataAead sealer, opener;
  sealer.setKey(key.data(), DataAead::Use::Seal);
  opener.setKey(key.data(), DataAead::Use::Open);
  const std::pair<size_t, size_t> pairs[] = {{1420, 1420}, {1024, 1536}, {1025, 1400}, {1420, 40},
                                             {300, 1420}, {64, 0},      {1536, 1537}, {9000, 1420}};
  uint64_t counter = 77;
  for (auto [lenA, lenB] : pairs) {
    std::vector<uint8_t> plainA(lenA), plainB(lenB);
    // The two packets get different patterns, so output that lands in the wrong packet is noticed.
    for (size_t i = 0; i < lenA; i++) plainA[i] = uint8_t(i * 3 + 1);
    for (size_t i = 0; i < lenB; i++) plainB[i] = uint8_t(i * 5 + 2);
    std::vector<uint8_t> refA(lenA + kTagLen), refB(lenB + kTagLen);
    ASSERT_TRUE(sealer.seal(counter, plainA.data(), lenA, refA.data()));
    ASSERT_TRUE(sealer.seal(counter + 1, plainB.data(), lenB, refB.data()));
    std::vector<uint8_t> a = plainA, b = plainB;  // in place, as the data path seals
    a.resize(lenA + kTagLen), b.resize(lenB + kTagLen);
    ASSERT_TRUE(sealer.sealTwo({counter, a.data(), lenA, a.data()}, {counter + 1, b.data(), lenB, b.data()}));
    EXPECT_EQ(a, refA) << lenA << "/" << lenB;
    EXPECT_EQ(b, refB) << lenA << "/" << lenB;

    // -1 leaves both packets intact, 0 changes the first one's ciphertext and 1 the last tag byte
    // of the second. The intact packet must still open beside the bad one.
    for (int tampered = -1; tampered < 2; tampered++) {
      std::vector<uint8_t> inA = refA, inB = refB;
      if (tampered == 0) inA[lenA / 2] ^= 4;
      if (tampered == 1) inB.back() ^= 4;
      std::vector<uint8_t> outA(lenA + 1, 0xee), outB(lenB + 1, 0xee);
      bool ok[2] = {false, false};
      opener.openTwo({counter, inA.data(), inA.size(), outA.data()},
                     {counter + 1, inB.data(), inB.size(), outB.data()}, ok);
      EXPECT_EQ(ok[0], tampered != 0) << lenA << "/" << lenB;
      EXPECT_EQ(ok[1], tampered != 1) << lenA << "/" << lenB;
      EXPECT_TRUE(!ok[0] || std::equal(plainA.begin(), plainA.end(), outA.begin())) << lenA;
      EXPECT_TRUE(!ok[1] || std::equal(plainB.begin(), plainB.end(), outB.begin())) << lenB;
    }
    // Each pair uses two counters, 77 and 78, then 79 and 80, so no nonce serves two different
    // plaintexts under this key.
    counter += 2;
  }
}

// A seal or open that fails leaves zeros where its output goes: never the plaintext of a
// packet that will not be sent, nor the unverified plaintext of one that did not check out.
// Each failure is met at the lengths of every path (libsodium, the AVX-512 code where the
// processor has it, the library's prepared contexts otherwise), in place and not: tampered
// packets and wrong counters as they come, and a library's refusal through FailureForTests.
TEST(DataAead, FailuresLeaveZerosWhereTheOutputGoes) {
  Key key;
  ASSERT_FALSE(randomBytes(key.data(), key.size()));
  DataAead sealer, opener;
  sealer.setKey(key.data(), DataAead::Use::Seal);
  opener.setKey(key.data(), DataAead::Use::Open);
  // An empty range counts as all zeros, so at length 0 the checks on opened output pass by
  // themselves and only the returned result tells.
  auto zeros = [](const uint8_t* p, size_t n) { return std::all_of(p, p + n, [](uint8_t c) { return c == 0; }); };
  const uint64_t counter = 5;
  for (size_t len : {0, 100, 300, 600, 1440}) {
    for (bool inPlace : {false, true}) {
      SCOPED_TRACE(::testing::Message() << len << (inPlace ? " in place" : " apart"));
      std::vector<uint8_t> plain(len, 0x5a), sealed(len + kTagLen);
      ASSERT_TRUE(sealer.seal(counter, plain.data(), len, sealed.data()));
      // What a failed open finds in its output before: plaintext-like bytes, or the packet.
      auto open = [&](const DataAead& d, uint64_t c, const std::vector<uint8_t>& packet) {
        std::vector<uint8_t> buf = packet, out(len, 0xee);
        uint8_t* to = inPlace ? buf.data() : out.data();
        EXPECT_FALSE(d.open(c, buf.data(), buf.size(), to));
        EXPECT_TRUE(zeros(to, len));
      };
      for (size_t at : {size_t(0), len / 2, len + kTagLen - 1}) {
        std::vector<uint8_t> bad = sealed;
        bad[at] ^= 1;
        open(opener, counter, bad);
      }
      open(opener, counter + 1, sealed);
      std::vector<uint8_t> apart(len + kTagLen);
      EXPECT_FALSE(aeadOpen(key.data(), counter + 1, sealed.data(), sealed.size(), {}, apart.data()));
      EXPECT_TRUE(zeros(apart.data(), len));

      // From here to the end of the loop body the library calls fail, so the sealed packet had to
      // be made before. The next open gets an intact packet and the right counter, which leaves
      // the forced refusal as the only cause.
      DataAead::FailureForTests failing;
      open(opener, counter, sealed);
      std::vector<uint8_t> buf = plain, out(len + kTagLen, 0xee);
      buf.resize(len + kTagLen);
      uint8_t* to = inPlace ? buf.data() : out.data();
      EXPECT_FALSE(sealer.seal(counter, buf.data(), len, to));
      // Sealing has to clear the tag's room as well, whereas a failed open is checked over the
      // plaintext's length only.
      EXPECT_TRUE(zeros(to, len + kTagLen));
      // Two at once: neither packet keeps its plaintext, and neither opens.
      std::vector<uint8_t> a = plain, b = plain;
      a.resize(len + kTagLen), b.resize(len + kTagLen);
      EXPECT_FALSE(sealer.sealTwo({counter, a.data(), len, a.data()}, {counter + 1, b.data(), len, b.data()}));
      EXPECT_TRUE(zeros(a.data(), a.size()) && zeros(b.data(), b.size()));
      a = sealed, b = sealed;
      // Both start as true, so openTwo must itself write false for each packet. The two share a
      // counter because both are copies of the same sealed packet.
      bool ok[2] = {true, true};
      opener.openTwo({counter, a.data(), a.size(), a.data()}, {counter, b.data(), b.size(), b.data()}, ok);
      EXPECT_FALSE(ok[0] || ok[1]);
      EXPECT_TRUE(zeros(a.data(), len) && zeros(b.data(), len));
    }
  }
}

// Several threads on one prepared key: some find it busy and take the one-shot path; every
// packet still gets the same bytes.
TEST(DataAead, ConcurrentUseGivesTheSameBytes) {
  Key key;
  ASSERT_FALSE(randomBytes(key.data(), key.size()));
  DataAead sealer, opener;
  sealer.setKey(key.data(), DataAead::Use::Seal);
  opener.setKey(key.data(), DataAead::Use::Open);
  constexpr size_t kLen = 1440;
  constexpr int kThreads = 4, kPackets = 2000;
  std::vector<uint8_t> plain(kLen, 0x3c);
  // One element a thread, so the threads count without a lock; they are ints because the elements
  // of a vector of bool share bytes.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> ref(kLen + kTagLen), sealed(kLen + kTagLen), opened(kLen);
      for (int i = 0; i < kPackets; i++) {
        // The thread's number fills the upper half, so no two threads use the same counter: thread
        // 3's packet 5 has 0x300000005.
        uint64_t counter = uint64_t(t) << 32 | uint64_t(i);
        bool ok = aeadSeal(key.data(), counter, plain.data(), kLen, {}, ref.data()) &&
                  sealer.seal(counter, plain.data(), kLen, sealed.data()) && sealed == ref &&
                  opener.open(counter, sealed.data(), sealed.size(), opened.data()) && opened == plain;
        if (!ok) wrong[size_t(t)]++;
      }
    });
  }
  // Joining comes before the counts are read, so every thread's writes are finished and visible.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

TEST(X25519, AgreesAndRefusesLowOrderPoints) {
  Key a, b, s1, s2;
  ASSERT_FALSE(generatePrivateKey(a.data()));
  ASSERT_FALSE(generatePrivateKey(b.data()));
  // A clamped X25519 key has the low three bits of its first byte clear, and in its last byte the
  // top bit clear and the next one set.
  EXPECT_EQ(a[0] & 7, 0);
  EXPECT_EQ(a[31] & 0xc0, 0x40);
  auto pa = x25519Public(a), pb = x25519Public(b);
  ASSERT_TRUE(pa && pb);
  ASSERT_TRUE(dh(s1.data(), a.data(), pb->data()));
  ASSERT_TRUE(dh(s2.data(), b.data(), pa->data()));
  EXPECT_EQ(s1, s2);
  // With the all-zero point the shared secret would be zero whatever the private key, so dh must
  // report failure.
  Key zero{};
  EXPECT_FALSE(dh(s1.data(), a.data(), zero.data()));
}

// RFC 7748, section 6.1: Alice's and Bob's key pairs and their shared secret.
TEST(X25519, KnownAnswers) {
  // Expects 64 hex digits, as it takes two for each of the 32 bytes without checking the length.
  auto key = [](const char* h) {
    Key k{};
    for (size_t i = 0; i < 32; i++) k[i] = uint8_t(std::stoi(std::string(h + 2 * i, 2), nullptr, 16));
    return k;
  };
  Key alice = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto pa = x25519Public(alice), pb = x25519Public(bob);
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(hex(pa->data(), 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(pb->data(), 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key shared{};
  ASSERT_TRUE(dh(shared.data(), alice.data(), pb->data()));
  EXPECT_EQ(hex(shared.data(), 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(sha256(c.in).data(), 32), c.want) << c.in;
}

// The cases differ in the first byte, in the last, and in a last byte that a length of 4 leaves
// out; length 0 is equal whatever the bytes. Only results are checked here, not timing.
TEST(ConstantTimeEqual, ComparesEveryByte) {
  const uint8_t a[5] = {1, 2, 3, 4, 5};
  struct Case {
    uint8_t b[5];
    size_t n;
    bool want;
  } cases[] = {
      {{1, 2, 3, 4, 5}, 5, true}, {{0, 2, 3, 4, 5}, 5, false}, {{1, 2, 3, 4, 4}, 5, false},
      {{1, 2, 3, 4, 4}, 4, true}, {{9, 9, 9, 9, 9}, 0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(constantTimeEqual(a, c.b, c.n), c.want) << c.n;
}

TEST(SecureZero, WipesKeysAndTextsToTheirCapacity) {
  Key k;
  k.fill(0xaa);
  EXPECT_FALSE(isZero(k));
  secureZero(k.data(), k.size());
  EXPECT_TRUE(isZero(k));

  std::string text(100, 'x');
  // Shrinking keeps the buffer, so old x characters remain past the new end; the wipe has to reach
  // them as well as the ten still in use.
  text.resize(10);
  const char* p = text.data();
  secureZero(text);
  EXPECT_TRUE(text.empty());
  // This must stop the test on a mismatch, because p would then point to memory the string no
  // longer owns and the loop below reads through it.
  ASSERT_EQ(text.data(), p);  // wiped where it lay, not moved first
  for (size_t i = 0; i < 100; i++) EXPECT_EQ(p[i], 0) << i;
}

TEST(Random, FillsAndStaysInRange) {
  uint8_t a[64] = {}, b[64] = {};
  ASSERT_FALSE(randomBytes(a, sizeof a));
  ASSERT_FALSE(randomBytes(b, sizeof b));
  // Both arrays start as zeros, so a call that filled nothing would leave them equal; two real
  // 64-byte draws practically never match.
  EXPECT_FALSE(constantTimeEqual(a, b, sizeof a));
  // The bound is exclusive: 7 allows 0 to 6.
  for (int i = 0; i < 1000; i++) EXPECT_LT(randomUniform(7), 7u);
}

}  // namespace
}  // namespace tavrin
