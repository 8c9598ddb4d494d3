// What the data path's cipher costs per GB moved through a tunnel: our AVX-512 ChaCha20-
// Poly1305 and our AVX2 one against the library's (OpenSSL's, through the prepared contexts), and all against
// what the library's cipher costs over one long message. A tunnel seals every packet at one
// end and opens it at the other, each packet its own message with its own nonce, key stream
// block for the one-time key, tag and calls; the long message pays those once. Packets are
// sealed and opened one a call and two a call, as the data path does with a batch.
//   aead_cost [rounds, default 5]
// Each round measures each in turn for about half a second: this process's own path (DataAead:
// AVX-512 where the processor has it), the AVX2 code called directly, whatever the lengths
// DataAead gives it, and the library's path in a child started with TAVRIN_NO_AVX512 and
// TAVRIN_NO_AVX2 set. Medians are printed, the ratio ours/library last.
// Run with TAVRIN_NO_AVX512=1 (and OPENSSL_ia32cap masking AVX-512 from OpenSSL) to see a
// processor without AVX-512: ours is then the AVX2 path.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/chacha_poly_avx2.h"
#include "util/chacha_poly_avx512.h"
#include "util/crypto.h"

using namespace tavrin;
using Steady = std::chrono::steady_clock;

namespace {

constexpr size_t kPacket = 1420;  // a full packet in a tunnel with the usual 1420-byte MTU
constexpr size_t kBuffers = 64;   // one TUN read's worth: the data is warm, not one hot line
constexpr double kGB = 1e9;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "aead_cost: %s\n", what);
  std::exit(1);
}

double secondsSince(Steady::time_point t0) {
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

// Seconds per GB of plaintext sealed one packet a call, or two a call as the data path
// seals the packets of a batch.
template <class Aead>
double sealCost(const Aead& aead, std::vector<std::vector<uint8_t>>& bufs, size_t packets,
                bool inPairs) {
  auto t0 = Steady::now();
  for (size_t i = 0; i < packets; i += inPairs ? 2 : 1) {
    uint8_t* a = bufs[i % kBuffers].data();
    uint8_t* b = bufs[(i + 1) % kBuffers].data();
    bool ok = inPairs ? aead.sealTwo({i, a, kPacket, a}, {i + 1, b, kPacket, b}) : aead.seal(i, a, kPacket, a);
    if (!ok) die("seal failed");
  }
  return secondsSince(t0) / (double(packets) * kPacket / kGB);
}

// As sealCost for opening. Opening writes elsewhere so that every round finds the same
// sealed packets.
template <class Aead>
double openCost(const Aead& aead, const std::vector<std::vector<uint8_t>>& sealed,
                size_t packets, bool inPairs) {
  std::vector<uint8_t> outA(kPacket + kTagLen), outB(kPacket + kTagLen);
  auto t0 = Steady::now();
  for (size_t i = 0; i < packets; i += inPairs ? 2 : 1) {
    size_t x = i % kBuffers, y = (i + 1) % kBuffers;
    bool ok[2] = {true, true};
    if (inPairs)
      aead.openTwo({x, sealed[x].data(), kPacket + kTagLen, outA.data()},
                   {y, sealed[y].data(), kPacket + kTagLen, outB.data()}, ok);
    else
      ok[0] = aead.open(x, sealed[x].data(), kPacket + kTagLen, outA.data());
    if (!ok[0] || !ok[1]) die("open failed");
  }
  return secondsSince(t0) / (double(packets) * kPacket / kGB);
}

// Seconds per GB of one long message sealed in steps of `step` bytes: the cipher's own cost,
// with none of the per-message work. In packet-sized steps it still pays for the partial
// blocks and short loops a packet's length brings.
double streamCost(const uint8_t* key, size_t bytes, size_t step) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t nonce[12] = {};
  std::vector<uint8_t> buf(step);
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce) != 1)
    die("no ChaCha20-Poly1305 in this OpenSSL");
  auto t0 = Steady::now();
  for (size_t done = 0; done < bytes; done += buf.size())
    if (EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), int(buf.size())) != 1) die("update failed");
  double s = secondsSince(t0);
  uint8_t tail[16];
  EVP_EncryptFinal_ex(ctx, tail, &n);
  EVP_CIPHER_CTX_free(ctx);
  return s / (double(bytes) / kGB);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) / 2];
}

struct PacketCosts {
  double seal = 0, open = 0;            // one packet a call
  double sealPairs = 0, openPairs = 0;  // two a call, as the data path does
};

constexpr size_t kPackets = 300000;  // about 0.4 GB, half a second a step here

// The AVX2 code called directly as DataAead would call it, whatever lengths DataAead gives it.
struct Avx2Direct {
  const uint8_t* key;
  bool seal(uint64_t counter, const uint8_t* in, size_t len, uint8_t* out) const {
    avx2::seal(key, counter, in, len, out);
    return true;
  }
  bool sealTwo(const AeadPacket& a, const AeadPacket& b) const {
    avx2::sealTwo(key, a, b);
    return true;
  }
  bool open(uint64_t counter, const uint8_t* in, size_t len, uint8_t* out) const {
    return avx2::open(key, counter, in, len, out);
  }
  void openTwo(const AeadPacket& a, const AeadPacket& b, bool ok[2]) const { avx2::openTwo(key, a, b, ok); }
};

// DataAead's costs, or with `direct` the AVX2 code's.
PacketCosts measurePackets(bool direct = false) {
  uint8_t key[kKeyLen];
  for (size_t i = 0; i < kKeyLen; i++) key[i] = uint8_t(i * 7 + 1);
  DataAead sealer, opener;
  sealer.setKey(key, DataAead::Use::Seal);
  opener.setKey(key, DataAead::Use::Open);
  if (direct) {
    std::vector<std::vector<uint8_t>> bufs(kBuffers, std::vector<uint8_t>(kPacket + kTagLen, 0x5a));
    std::vector<std::vector<uint8_t>> sealed = bufs;
    Avx2Direct d{key};
    for (size_t i = 0; i < kBuffers; i++) d.seal(i, sealed[i].data(), kPacket, sealed[i].data());
    return {sealCost(d, bufs, kPackets, false), openCost(d, sealed, kPackets, false), sealCost(d, bufs, kPackets, true),
            openCost(d, sealed, kPackets, true)};
  }
  std::vector<std::vector<uint8_t>> bufs(kBuffers, std::vector<uint8_t>(kPacket + kTagLen, 0x5a));
  std::vector<std::vector<uint8_t>> sealed = bufs;
  for (size_t i = 0; i < kBuffers; i++)
    if (!sealer.seal(i, sealed[i].data(), kPacket, sealed[i].data())) die("seal failed");
  return {sealCost(sealer, bufs, kPackets, false), openCost(opener, sealed, kPackets, false),
          sealCost(sealer, bufs, kPackets, true), openCost(opener, sealed, kPackets, true)};
}

// One round of packet costs from a child started with `env` (which paths it may not take).
PacketCosts childRound(const std::string& self, const char* env) {
  std::string cmd = std::string(env) + " '" + self + "' --packets";
  FILE* f = popen(cmd.c_str(), "r");
  PacketCosts c;
  if (!f || std::fscanf(f, "%lf %lf %lf %lf", &c.seal, &c.open, &c.sealPairs, &c.openPairs) != 4)
    die("a child's round failed");
  pclose(f);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--packets") == 0) {
    PacketCosts c = measurePackets();
    std::printf("%.6f %.6f %.6f %.6f\n", c.seal, c.open, c.sealPairs, c.openPairs);
    return 0;
  }
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 1 || rounds > 100) die("rounds: 1 to 100");
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find this program's path");
  self[n] = 0;
  uint8_t key[kKeyLen] = {1};

  std::vector<PacketCosts> ours, avx2Path, lib;
  std::vector<double> stream, steps;
  for (int r = 0; r < rounds; r++) {
    ours.push_back(measurePackets());
    avx2Path.push_back(avx2::available() ? measurePackets(true) : PacketCosts{});
    lib.push_back(childRound(self, "TAVRIN_NO_AVX512=1 TAVRIN_NO_AVX2=1"));
    stream.push_back(streamCost(key, kPackets * kPacket, 65536));
    steps.push_back(streamCost(key, kPackets * kPacket, kPacket));
  }
  auto med = [](const std::vector<PacketCosts>& v, double PacketCosts::*field) {
    std::vector<double> x;
    for (const PacketCosts& c : v) x.push_back(c.*field);
    return median(x);
  };
  std::printf("ChaCha20-Poly1305, %zu-byte packets, median of %d rounds, CPU seconds per GB\n",
              kPacket, rounds);
  std::printf("ours: %s; AVX2: %s\n\n",
              avx512::available() ? "AVX-512"
              : avx2::available() ? "DataAead without AVX-512 (AVX2 below 449 bytes, the library here)"
                                  : "the library",
              avx2::available() ? "the AVX2 code called directly" : "none (no AVX2 here: zeros)");
  std::printf("%-34s %8s %8s %8s %7s\n", "", "ours", "AVX2", "library", "ratio");
  auto row = [&](const char* label, double PacketCosts::*field) {
    double a = med(ours, field), v = med(avx2Path, field), b = med(lib, field);
    std::printf("%-34s %8.3f %8.3f %8.3f %7.2f\n", label, a, v, b, a / b);
  };
  row("seal, one packet a call", &PacketCosts::seal);
  row("open, one packet a call", &PacketCosts::open);
  row("seal, two a call (the data path)", &PacketCosts::sealPairs);
  row("open, two a call (the data path)", &PacketCosts::openPairs);
  double s = med(ours, &PacketCosts::sealPairs) + med(ours, &PacketCosts::openPairs);
  double v = med(avx2Path, &PacketCosts::sealPairs) + med(avx2Path, &PacketCosts::openPairs);
  double l = med(lib, &PacketCosts::sealPairs) + med(lib, &PacketCosts::openPairs);
  std::printf("%-34s %8.3f %8.3f %8.3f %7.2f\n", "a tunnel's both ends", s, v, l, s / l);
  std::printf("%-34s %8s %8s %8.3f\n", "library, one long message, 1420 B", "", "", 2 * median(steps));
  std::printf("%-34s %8s %8s %8.3f\n", "library, one long message, 64 KiB", "", "", 2 * median(stream));
  std::printf("\nratio AVX2/library, both ends: %.2f\n", v / l);
  std::printf("ratio ours/library, both ends: %.2f\n", s / l);
}
