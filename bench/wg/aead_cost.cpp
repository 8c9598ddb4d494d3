// What the data path's cipher costs per GB moved through a tunnel, against what the same
// library's ChaCha20-Poly1305 costs when it runs over one long message. A tunnel seals every
// packet at one end and opens it at the other, each packet its own message with its own
// nonce, key stream block for the one-time key, tag and library calls; the long message pays
// those once. The difference is the per-packet set-up no caller of the library can avoid.
//   aead_cost [rounds, default 5]
// Each round measures the three in turn for about half a second each; medians are printed.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 1 || rounds > 100) die("rounds: 1 to 100");
  uint8_t key[kKeyLen];
  for (size_t i = 0; i < kKeyLen; i++) key[i] = uint8_t(i * 7 + 1);
  DataAead sealer, opener;
  sealer.setKey(key, DataAead::Use::Seal);
  opener.setKey(key, DataAead::Use::Open);

  std::vector<std::vector<uint8_t>> bufs(kBuffers, std::vector<uint8_t>(kPacket + kTagLen, 0x5a));
  std::vector<std::vector<uint8_t>> sealed = bufs;
  for (size_t i = 0; i < kBuffers; i++)
    if (!sealer.seal(i, sealed[i].data(), kPacket, sealed[i].data())) die("seal failed");

  constexpr size_t kPackets = 300000;  // about 0.4 GB, half a second a step here
  std::vector<double> seal, open, stream, steps;
  for (int r = 0; r < rounds; r++) {
    seal.push_back(sealCost(sealer, bufs, kPackets));
    open.push_back(openCost(opener, sealed, kPackets));
    stream.push_back(streamCost(key, kPackets * kPacket, 65536));
    steps.push_back(streamCost(key, kPackets * kPacket, kPacket));
  }
  double s = median(seal), o = median(open), m = median(stream), k = median(steps);
  std::printf("ChaCha20-Poly1305, %zu-byte packets, median of %d rounds (CPU seconds per GB)\n",
              kPacket, rounds);
  std::printf("  seal, packet by packet          %6.3f s\n", s);
  std::printf("  open, packet by packet          %6.3f s\n", o);
  std::printf("  one long message, 64 KiB steps  %6.3f s\n", m);
  std::printf("  one long message, packet steps  %6.3f s\n", k);
  std::printf("\ntunnel's cipher, both ends: %.3f s per GB; without per-message work %.3f s "
              "(packet steps), %.3f s (64 KiB steps); per-message work %.0f%% of it\n",
              s + o, 2 * k, 2 * m, 100 * (s + o - 2 * k) / (s + o));
}
