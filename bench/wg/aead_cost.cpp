// What the data path's cipher costs per GB moved through a tunnel: our AVX-512 ChaCha20-
// Poly1305 against the library's (OpenSSL's, through the prepared contexts), and both against
// what the library's cipher costs over one long message. A tunnel seals every packet at one
// end and opens it at the other, each packet its own message with its own nonce, key stream
// block for the one-time key, tag and calls; the long message pays those once.
//   aead_cost [rounds, default 5]
// Each round measures each in turn for about half a second; the library's packets in a child
// started with TAVRIN_NO_AVX512 set. Medians are printed, the ratio ours/library last.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// Seconds per GB of plaintext sealed packet by packet, as the sending end does.
double sealCost(const DataAead& aead, std::vector<std::vector<uint8_t>>& bufs, size_t packets) {
  auto t0 = Steady::now();
  for (size_t i = 0; i < packets; i++) {
    uint8_t* b = bufs[i % kBuffers].data();
    if (!aead.seal(i, b, kPacket, b)) die("seal failed");
  }
  return secondsSince(t0) / (double(packets) * kPacket / kGB);
}

// Seconds per GB of plaintext opened packet by packet, as the receiving end does. Opening
// works on a copy so that every round finds the same sealed packets.
double openCost(const DataAead& aead, const std::vector<std::vector<uint8_t>>& sealed,
                size_t packets) {
  std::vector<uint8_t> out(kPacket + kTagLen);
  auto t0 = Steady::now();
  for (size_t i = 0; i < packets; i++)
    if (!aead.open(i % kBuffers, sealed[i % kBuffers].data(), kPacket + kTagLen, out.data()))
      die("open failed");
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
  double seal = 0, open = 0;
};

constexpr size_t kPackets = 300000;  // about 0.4 GB, half a second a step here

PacketCosts measurePackets() {
  uint8_t key[kKeyLen];
  for (size_t i = 0; i < kKeyLen; i++) key[i] = uint8_t(i * 7 + 1);
  DataAead sealer, opener;
  sealer.setKey(key, DataAead::Use::Seal);
  opener.setKey(key, DataAead::Use::Open);
  std::vector<std::vector<uint8_t>> bufs(kBuffers, std::vector<uint8_t>(kPacket + kTagLen, 0x5a));
  std::vector<std::vector<uint8_t>> sealed = bufs;
  for (size_t i = 0; i < kBuffers; i++)
    if (!sealer.seal(i, sealed[i].data(), kPacket, sealed[i].data())) die("seal failed");
  return {sealCost(sealer, bufs, kPackets), openCost(opener, sealed, kPackets)};
}

// One round of the library's packet costs, from a child that is kept off the AVX-512 path.
PacketCosts libraryRound(const std::string& self) {
  std::string cmd = "TAVRIN_NO_AVX512=1 '" + self + "' --packets";
  FILE* f = popen(cmd.c_str(), "r");
  PacketCosts c;
  if (!f || std::fscanf(f, "%lf %lf", &c.seal, &c.open) != 2) die("the library round failed");
  pclose(f);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--packets") == 0) {
    PacketCosts c = measurePackets();
    std::printf("%.6f %.6f\n", c.seal, c.open);
    return 0;
  }
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 1 || rounds > 100) die("rounds: 1 to 100");
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find this program's path");
  self[n] = 0;
  uint8_t key[kKeyLen] = {1};

  std::vector<double> seal, open, libSeal, libOpen, stream, steps;
  for (int r = 0; r < rounds; r++) {
    PacketCosts ours = measurePackets();
    PacketCosts lib = libraryRound(self);
    seal.push_back(ours.seal), open.push_back(ours.open);
    libSeal.push_back(lib.seal), libOpen.push_back(lib.open);
    stream.push_back(streamCost(key, kPackets * kPacket, 65536));
    steps.push_back(streamCost(key, kPackets * kPacket, kPacket));
  }
  double s = median(seal), o = median(open), ls = median(libSeal), lo = median(libOpen);
  std::printf("ChaCha20-Poly1305, %zu-byte packets, median of %d rounds, CPU seconds per GB\n",
              kPacket, rounds);
  std::printf("ours: %s\n\n", avx512::available() ? "AVX-512" : "the library (no AVX-512 here)");
  std::printf("%-34s %8s %8s %7s\n", "", "ours", "library", "ratio");
  std::printf("%-34s %8.3f %8.3f %7.2f\n", "seal, packet by packet", s, ls, s / ls);
  std::printf("%-34s %8.3f %8.3f %7.2f\n", "open, packet by packet", o, lo, o / lo);
  std::printf("%-34s %8.3f %8.3f %7.2f\n", "a tunnel's both ends", s + o, ls + lo, (s + o) / (ls + lo));
  std::printf("%-34s %8s %8.3f\n", "library, one long message, 1420 B", "", 2 * median(steps));
  std::printf("%-34s %8s %8.3f\n", "library, one long message, 64 KiB", "", 2 * median(stream));
  std::printf("\nratio ours/library, both ends: %.2f\n", (s + o) / (ls + lo));
}
