// A UDP relay that plays a long or lossy path between two WireGuard ends, for run.sh (this
// kernel has no netem). Each link joins two sockets of the relay: what arrives on the first
// leaves the second towards the second end, and what arrives on the second leaves the first
// towards the first end. Each end is told the socket facing it as the other's endpoint.
//
//   path_relay [--delay-ms MS] [--loss PERCENT] LINK...
//   LINK: LISTEN1=END1,LISTEN2=END2   (each IPv4 address:port)
//
// Every packet is held MS milliseconds (each way; a round trip takes twice that) and dropped
// with the given chance, independently in each direction. Order is kept. Prints "ready" once
// every socket is bound, then relays until SIGTERM or SIGINT and prints its counters.
//
// Bounded: at most kSlots packets wait per direction (later ones are dropped and counted, as a
// full router queue would), none larger than kSlotSize; the relay runs for at most an hour.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kSlots = 8192;     // per direction: 21 ms at 3 Gbit/s of 1312-byte packets
constexpr size_t kSlotSize = 2048;  // a WireGuard packet of a 1280-byte tunnel MTU is 1312
constexpr size_t kBatch = 64;
constexpr int64_t kMaxRunNs = 3600LL * 1000000000LL;

volatile sig_atomic_t stopping = 0;
void onStop(int) { stopping = 1; }

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool parseAddr(const std::string& text, sockaddr_in& out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) return false;
  out.sin_port = htons(uint16_t(port));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

// Packets of one direction waiting for their time: a ring of fixed slots, in arrival order,
// which with one delay for all is also the order they are due in.
struct Direction {
  int outFd = -1;
  sockaddr_in to{};
  std::unique_ptr<uint8_t[]> data{new uint8_t[kSlots * kSlotSize]};
  std::unique_ptr<uint32_t[]> lens{new uint32_t[kSlots]};
  std::unique_ptr<int64_t[]> due{new int64_t[kSlots]};
  size_t head = 0, count = 0;
  uint64_t in = 0, lost = 0, overflow = 0, sent = 0, sendFailed = 0;
};

struct Socket {
  int fd = -1;
  Direction* dir = nullptr;  // where what arrives here goes
};

// Sends every packet of d that is due; returns when the next one is not or the socket is full.
void flush(Direction& d, int64_t now) {
  while (d.count > 0 && d.due[d.head] <= now) {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    size_t n = 0;
    for (size_t k = 0; k < d.count && n < kBatch; k++) {
      size_t slot = (d.head + k) % kSlots;
      if (d.due[slot] > now) break;
      iov[n] = {d.data.get() + slot * kSlotSize, d.lens[slot]};
      std::memset(&msgs[n], 0, sizeof msgs[n]);
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      msgs[n].msg_hdr.msg_name = &d.to;
      msgs[n].msg_hdr.msg_namelen = sizeof d.to;
      n++;
    }
    int r = sendmmsg(d.outFd, msgs, unsigned(n), MSG_DONTWAIT);
    // A full socket buffer drops the first packet, as a full link would, and moves on.
    size_t done = r > 0 ? size_t(r) : 1;
    if (r > 0) {
      d.sent += done;
    } else {
      d.sendFailed++;
    }
    d.head = (d.head + done) % kSlots;
    d.count -= done;
  }
}

}  // namespace

int main(int argc, char** argv) {
  double delayMs = 0, lossPct = 0;
  std::vector<std::string> links;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--delay-ms" && i + 1 < argc) {
      delayMs = std::atof(argv[++i]);
    } else if (a == "--loss" && i + 1 < argc) {
      lossPct = std::atof(argv[++i]);
    } else {
      links.push_back(a);
    }
  }
  if (links.empty() || links.size() > 8 || delayMs < 0 || delayMs > 10000 || lossPct < 0 || lossPct > 100) {
    std::fprintf(stderr, "usage: path_relay [--delay-ms MS] [--loss PERCENT] LISTEN1=END1,LISTEN2=END2...\n");
    return 2;
  }
  const int64_t delayNs = int64_t(delayMs * 1e6);

  std::vector<std::unique_ptr<Direction>> dirs;
  std::vector<Socket> socks;
  for (const std::string& link : links) {
    auto comma = link.find(',');
    if (comma == std::string::npos) {
      std::fprintf(stderr, "path_relay: bad link %s\n", link.c_str());
      return 2;
    }
    sockaddr_in listen[2], end[2];
    std::string half[2] = {link.substr(0, comma), link.substr(comma + 1)};
    for (int s = 0; s < 2; s++) {
      auto eq = half[s].find('=');
      if (eq == std::string::npos || !parseAddr(half[s].substr(0, eq), listen[s]) ||
          !parseAddr(half[s].substr(eq + 1), end[s])) {
        std::fprintf(stderr, "path_relay: bad link %s\n", link.c_str());
        return 2;
      }
    }
    int fd[2];
    for (int s = 0; s < 2; s++) {
      fd[s] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int buf = 8 << 20;
      // As root the buffers may exceed the system's limits; otherwise they stay at the limits.
      if (setsockopt(fd[s], SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
        (void)setsockopt(fd[s], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
      if (setsockopt(fd[s], SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0)
        (void)setsockopt(fd[s], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
      if (fd[s] < 0 || bind(fd[s], reinterpret_cast<sockaddr*>(&listen[s]), sizeof listen[s]) != 0) {
        std::fprintf(stderr, "path_relay: cannot bind %s: %s\n", half[s].c_str(), std::strerror(errno));
        return 1;
      }
    }
    // Arriving on socket 0 leaves socket 1 towards end 1, and the other way round.
    for (int s = 0; s < 2; s++) {
      auto d = std::make_unique<Direction>();
      d->outFd = fd[1 - s];
      d->to = end[1 - s];
      socks.push_back({fd[s], d.get()});
      dirs.push_back(std::move(d));
    }
  }

  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);

  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> chance(0.0, 100.0);
  std::vector<pollfd> pfds(socks.size());
  for (size_t i = 0; i < socks.size(); i++) pfds[i] = {socks[i].fd, POLLIN, 0};
  static uint8_t scratch[kBatch][kSlotSize];
  const int64_t start = nowNs();

  while (!stopping && nowNs() - start < kMaxRunNs) {
    int64_t now = nowNs();
    int64_t next = now + 100000000;  // look at the clock at least every 100 ms
    for (auto& d : dirs) {
      flush(*d, now);
      if (d->count > 0) next = std::min(next, d->due[d->head]);
    }
    int64_t waitNs = std::max<int64_t>(0, next - now);
    timespec ts{time_t(waitNs / 1000000000LL), long(waitNs % 1000000000LL)};
    int r = ppoll(pfds.data(), pfds.size(), &ts, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::perror("path_relay: ppoll");
      return 1;
    }
    for (size_t i = 0; i < socks.size(); i++) {
      if ((pfds[i].revents & POLLIN) == 0) continue;
      Direction& d = *socks[i].dir;
      mmsghdr msgs[kBatch];
      iovec iov[kBatch];
      for (size_t k = 0; k < kBatch; k++) {
        iov[k] = {scratch[k], kSlotSize};
        std::memset(&msgs[k], 0, sizeof msgs[k]);
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      int got = recvmmsg(socks[i].fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) continue;
      int64_t arrived = nowNs();
      for (int k = 0; k < got; k++) {
        d.in++;
        if ((msgs[k].msg_hdr.msg_flags & MSG_TRUNC) != 0 || (lossPct > 0 && chance(rng) < lossPct)) {
          d.lost++;
          continue;
        }
        if (d.count == kSlots) {
          d.overflow++;
          continue;
        }
        size_t slot = (d.head + d.count) % kSlots;
        std::memcpy(d.data.get() + slot * kSlotSize, scratch[k], msgs[k].msg_len);
        d.lens[slot] = msgs[k].msg_len;
        d.due[slot] = arrived + delayNs;
        d.count++;
      }
      if (delayNs == 0) flush(d, arrived);
    }
  }
  for (size_t i = 0; i < dirs.size(); i++) {
    const Direction& d = *dirs[i];
    std::printf("direction %zu: in %llu lost %llu overflow %llu sent %llu send-failed %llu\n", i,
                (unsigned long long)d.in, (unsigned long long)d.lost, (unsigned long long)d.overflow,
                (unsigned long long)d.sent, (unsigned long long)d.sendFailed);
  }
  return 0;
}
