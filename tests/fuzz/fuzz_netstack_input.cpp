// libFuzzer target: packets from the mesh into one interface of the user-space stack, which has
// a listener on port 80 that greets and closes every connection. The input is a flag byte and
// then packets, each with a two-byte big-endian length. Flags, to get past the cheap checks:
//   bit 0: address every packet to the interface;  bit 1: make the IPv4 header's length and
//   checksum right;  bit 2: acknowledge, in a TCP packet, what the stack last sent (so that
//   handshakes can complete in spite of unpredictable sequence numbers).
// The stack lives across runs, as it does in the agent.
#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "netstack/netstack.h"

namespace {

using namespace tavrin;

constexpr size_t kOffset = Tun::kMinOffset;
const IP kAddr = IP::v4(10, 0, 0, 2);

struct Rig {
  std::unique_ptr<Tun> tun;
  std::shared_ptr<netstack::Net> net;
  std::atomic<uint32_t> nextAck{0};
};

uint16_t ipChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// Remembers the sequence number after the stack's last TCP segment.
void drain(Rig* rig) {
  std::vector<uint8_t> storage(64 * 2048);
  std::vector<std::span<uint8_t>> bufs(64);
  std::vector<size_t> sizes(64);
  for (size_t i = 0; i < bufs.size(); i++) bufs[i] = {storage.data() + i * 2048, 2048};
  for (;;) {
    auto n = rig->tun->read(bufs, sizes, kOffset, Tun::kWaitForever);
    if (!n) return;
    for (size_t i = 0; i < *n; i++) {
      const uint8_t* p = bufs[i].data() + kOffset;
      size_t ihl = size_t(p[0] & 0x0f) * 4;
      if (sizes[i] < ihl + 20 || p[9] != 6) continue;
      const uint8_t* t = p + ihl;
      uint32_t seq = ntohl(*reinterpret_cast<const uint32_t*>(t + 4));
      size_t payload = sizes[i] - ihl - size_t(t[12] >> 4) * 4;
      bool synFin = (t[13] & 0x03) != 0;
      rig->nextAck = seq + uint32_t(payload) + (synFin ? 1 : 0);
    }
  }
}

void greet(ListenerPtr ln) {
  for (;;) {
    auto c = ln->accept();
    if (!c) return;
    (void)(*c)->write("hello\n", 6);
    (void)(*c)->close();
  }
}

Rig& rig() {
  static Rig* r = [] {
    auto itf = netstack::createInterface(kAddr, 1280);
    if (!itf) abort();
    auto* made = new Rig{std::move(itf->tun), std::move(itf->net)};
    auto ln = made->net->listen("tcp", ":80");
    if (!ln) abort();
    std::thread(drain, made).detach();
    std::thread(greet, *ln).detach();
    return made;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig& r = rig();
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  size_t pos = 1;
  std::vector<uint8_t> buf;
  while (pos + 2 <= size) {
    size_t len = size_t(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    len = std::min(len, size - pos);
    buf.assign(kOffset, 0);
    buf.insert(buf.end(), data + pos, data + pos + len);
    pos += len;
    uint8_t* p = buf.data() + kOffset;
    if (len >= 20) {
      size_t ihl = size_t(p[0] & 0x0f) * 4;
      if (flags & 1) std::memcpy(p + 16, kAddr.bytes(), 4);
      if ((flags & 4) && ihl >= 20 && len >= ihl + 20 && p[9] == 6) {
        uint32_t ack = htonl(r.nextAck.load());
        std::memcpy(p + ihl + 8, &ack, 4);
      }
      if ((flags & 2) && ihl >= 20 && ihl <= len) {
        p[2] = uint8_t(len >> 8);
        p[3] = uint8_t(len);
        p[10] = p[11] = 0;
        uint16_t sum = ipChecksum(p, ihl);
        p[10] = uint8_t(sum >> 8);
        p[11] = uint8_t(sum);
      }
    }
    std::span<uint8_t> one(buf);
    if (r.tun->write({&one, 1}, kOffset)) abort();
  }
  return 0;
}
