/*
 * Moves packets between two TUN devices, builds and parses IPv4/TCP packets, and runs blocking TCP
 * clients on the host. A Wire has one thread per direction, which reads a batch, lets the filter
 * drop packets and writes the rest to the other device. Those threads end only when a read or
 * write fails, so closing the devices is what stops them.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/crypto.h"
#include "util/text.h"
#include "support/cloexec.h"

namespace tavrin::nstest {
namespace {

constexpr size_t kOffset = 16;
constexpr size_t kBatch = 64;
constexpr size_t kBufSize = kOffset + 65536;

// Leaves carries unfolded so a partial sum can continue through acc. An odd last byte is the high
// half of a word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) acc += uint32_t(p[n - 1]) << 8;
  return acc;
}

// Folding can carry again, hence the loop: 0x2fffe becomes 0x10000, then 1, and the result is
// 0xfffe.
uint16_t fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return uint16_t(~acc);
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }

}  // namespace

Wire::Wire(std::unique_ptr<Tun> a, std::unique_ptr<Tun> b, Filter filter)
    : a_(std::move(a)), b_(std::move(b)), filter_(std::move(filter)) {
  // Both threads call the filter, possibly at once, so any state it shares between directions
  // needs synchronization.
  t_[0] = std::thread([this] { pump(0, *a_, *b_); });
  t_[1] = std::thread([this] { pump(1, *b_, *a_); });
}

Wire::~Wire() { close(); }

void Wire::close() {
  if (closed_) return;
  closed_ = true;
  // Closing comes before joining: pump waits in read without a timeout, so joining first would
  // hang on an idle wire.
  a_->close();
  b_->close();
  for (auto& t : t_) t.join();
}

// Bypasses the filter and both counters, and ignores a failed write.
void Wire::inject(int dir, std::vector<uint8_t> packet) {
  std::vector<uint8_t> buf(kOffset + packet.size());
  if (!packet.empty()) std::memcpy(buf.data() + kOffset, packet.data(), packet.size());
  std::span<uint8_t> one(buf);
  (void)(dir == 0 ? b_ : a_)->write({&one, 1}, kOffset);
}

void Wire::pump(int dir, Tun& from, Tun& to) {
  std::vector<uint8_t> storage(kBatch * kBufSize);
  std::vector<std::span<uint8_t>> bufs(kBatch), out(kBatch);
  std::vector<size_t> sizes(kBatch);
  for (size_t i = 0; i < kBatch; i++) bufs[i] = {storage.data() + i * kBufSize, kBufSize};
  for (;;) {
    auto n = from.read(bufs, sizes, kOffset, Tun::kWaitForever);
    if (!n) return;
    size_t m = 0;
    for (size_t i = 0; i < *n; i++) {
      std::span<const uint8_t> pkt(bufs[i].data() + kOffset, sizes[i]);
      if (filter_ && !filter_(dir, pkt)) {
        dropped[dir]++;
        continue;
      }
      passed[dir]++;
      // The span keeps the kOffset headroom that write expects, and m closes the gaps: with packet
      // 1 of 3 dropped, out holds packets 0 and 2.
      out[m++] = {bufs[i].data(), kOffset + sizes[i]};
    }
    if (m > 0 && to.write({out.data(), m}, kOffset)) return;
  }
}

std::vector<uint8_t> tcpPacket(const TcpFields& f) {
  size_t total = 40 + f.payload.size();
  std::vector<uint8_t> p(total);
  p[0] = 0x45;
  put16(&p[2], uint16_t(total));
  put16(&p[4], 1);
  p[8] = 64;
  p[9] = 6;
  std::memcpy(&p[12], f.src.bytes(), 4);
  std::memcpy(&p[16], f.dst.bytes(), 4);
  // Summed while the checksum field itself is still zero, and after the length and addresses are
  // in place.
  put16(&p[10], fold(sum16(p.data(), 20)));
  uint8_t* t = &p[20];
  put16(t, f.sport);
  put16(t + 2, f.dport);
  put32(t + 4, f.seq);
  put32(t + 8, f.ack);
  t[12] = 5 << 4;
  t[13] = f.flags;
  put16(t + 14, f.window);
  if (!f.payload.empty()) std::memcpy(t + 20, f.payload.data(), f.payload.size());
  // The TCP checksum also covers a pseudo-header of both addresses, protocol 6 and the TCP length,
  // 25 for a 5-byte payload.
  uint32_t acc = sum16(&p[12], 8) + 6 + uint32_t(20 + f.payload.size());
  put16(t + 16, fold(sum16(t, 20 + f.payload.size(), acc)));
  return p;
}

bool parseTcp(std::span<const uint8_t> p, TcpFields& f) {
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return false;
  size_t ihl = size_t(p[0] & 0x0f) * 4;
  if (p.size() < ihl + 20) return false;
  const uint8_t* t = p.data() + ihl;
  f.src = IP::fromBytes(&p[12], 4);
  f.dst = IP::fromBytes(&p[16], 4);
  f.sport = get16(t);
  f.dport = get16(t + 2);
  f.seq = get32(t + 4);
  f.ack = get32(t + 8);
  f.flags = t[13];
  f.window = get16(t + 14);
  size_t thl = size_t(t[12] >> 4) * 4;
  // Bytes past the IP total length are not payload: a length field of 45 with two 20-byte headers
  // yields 5 bytes even from a 60-byte buffer.
  size_t total = std::min<size_t>(get16(&p[2]), p.size());
  if (ihl + thl <= total) f.payload.assign(p.begin() + long(ihl + thl), p.begin() + long(total));
  return true;
}

Keys newKeys() {
  std::array<uint8_t, 32> k{};
  if (randomBytes(k.data(), k.size())) abort();  // no randomness: nothing in these tests can work
  auto pub = x25519Public(k);
  return {base64Encode(k.data(), k.size()), base64Encode(pub->data(), pub->size())};
}

int connectHost(const std::string& ip, uint16_t port, int timeoutMs) {
  int fd = test::cloexecSocket(AF_INET, SOCK_STREAM);
  if (fd < 0) return -1;
  // 1500 ms becomes 1 s and 500000 us. On Linux the send timeout also bounds connect, so it is set
  // beforehand.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string recvAllHost(int fd, size_t max) {
  std::string out;
  char buf[65536];
  // The limit is checked between receives, so the result can exceed max. End of stream, timeout
  // and error all end the loop alike.
  while (out.size() < max) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

bool sendAllHost(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and could end the
    // test process.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace tavrin::nstest
