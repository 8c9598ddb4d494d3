#pragma once
// Test support for the user-space stack and the proxy-mode tunnel: a wire between two TUN
// devices with loss and inspection, raw IPv4/TCP packets, shell commands, network namespaces,
// child processes and counters for threads and descriptors.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net/addr.h"
#include "support/netns.h"
#include "support/proc_counts.h"
#include "tun/tun.h"

namespace tavrin::nstest {

// Joins two TUN devices: what one side sends, the other receives, moved by two threads.
// The filter sees every packet with its direction (0: a to b, 1: b to a) and drops it by
// returning false. Destruction closes both devices and joins the threads.
class Wire {
 public:
  using Filter = std::function<bool(int dir, std::span<const uint8_t> packet)>;
  Wire(std::unique_ptr<Tun> a, std::unique_ptr<Tun> b, Filter filter = nullptr);
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  Tun& a() { return *a_; }
  Tun& b() { return *b_; }
  // Writes a packet into one side as if it had come over the wire (dir 0: into b).
  void inject(int dir, std::vector<uint8_t> packet);
  void close();

  std::atomic<uint64_t> passed[2] = {0, 0};
  std::atomic<uint64_t> dropped[2] = {0, 0};

 private:
  void pump(int dir, Tun& from, Tun& to);
  std::unique_ptr<Tun> a_, b_;
  Filter filter_;
  std::thread t_[2];
  bool closed_ = false;
};

// IPv4 and TCP headers, enough to build and read test packets.
struct TcpFields {
  IP src, dst;
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;  // FIN 0x01, SYN 0x02, RST 0x04, PSH 0x08, ACK 0x10
  uint16_t window = 65535;
  std::vector<uint8_t> payload;
};
inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

std::vector<uint8_t> tcpPacket(const TcpFields& f);
// Reads an IPv4/TCP packet; false for anything else.
bool parseTcp(std::span<const uint8_t> packet, TcpFields& out);

// A fresh WireGuard key pair in Base64.
struct Keys {
  std::string priv, pub;
};
Keys newKeys();

using tavrin::testing::fdCount;
using tavrin::testing::settlesTo;
using tavrin::testing::threadCount;

// A blocking TCP client of the host, with a timeout on every receive.
int connectHost(const std::string& ip, uint16_t port, int timeoutMs = 5000);
std::string recvAllHost(int fd, size_t max = 1 << 30);
bool sendAllHost(int fd, const std::string& data);

}  // namespace tavrin::nstest
