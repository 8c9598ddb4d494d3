#include "wg/udp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/filter.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "util/fd.h"
#include "util/memory.h"
#include "util/mutex.h"
#include "util/wakeup.h"
#include "wg/messages.h"

#ifdef __linux__
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#endif

namespace tavrin::wg {
namespace {

constexpr size_t kSlots = 32;            // receive buffers per queue
constexpr size_t kSlotSize = 65536;      // one datagram, or a run of them joined by GRO
#ifdef __linux__
// Segmentation offload: datagrams sent as one run, and the longest run taken in one slot.
constexpr size_t kMaxGsoSegments = 64;
constexpr size_t kMaxGsoBytes = 65000;
#endif

// The socket filter that sheds initiations: a UDP socket's filter sees the UDP header first,
// so the message type is the byte at offset 8.
void applyShedding(int fd, bool on) {
#ifdef __linux__
  if (!on) {
    int zero = 0;
    (void)setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &zero, sizeof zero);
    return;
  }
  static struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 8),                            // the message type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kInitiation, 0, 3),           // not an initiation: keep
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_RANDOM)),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, kInitiationsKeptOneIn),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),                     // the one in N: keep
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  struct sock_fprog prog = {uint16_t(sizeof code / sizeof code[0]), code};
  (void)setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
#else
  (void)fd;
  (void)on;
#endif
}

class PosixUdp final : public UdpTransport {
 public:
  PosixUdp() {
    // Without it close() cannot interrupt a receiver; open() refuses then.
    (void)wake_.open();
    // Left uninitialised: pages never written never become resident.
    for (auto& s : storage_) s.reset(new uint8_t[kSlots * kSlotSize]);
  }
  ~PosixUdp() override { close(); }

  Result<uint16_t> open(uint16_t port) override {
    close();
    ExclusiveLock lk(fdMu_);
    if (!wake_.isOpen()) return Error("cannot open the UDP transport: no wake-up descriptor");
    Error lastErr;
    // With port 0 the IPv6 socket must get the port the kernel gave IPv4, which may be taken
    // for IPv6; pick again a few times.
    for (int attempt = 0; attempt < (port == 0 ? 10 : 1); attempt++) {
      Fd v4, v6;
      int err = 0;
      auto r4 = bindSocket(AF_INET, port, v4, err);
      if (!r4) return r4.error();
      auto r6 = bindSocket(AF_INET6, *r4, v6, err);
      if (!r6 && err != EAFNOSUPPORT) {  // without IPv6 at all, IPv4 alone will do
        lastErr = r6.error();
        continue;
      }
      fds_[0] = std::move(v4);
      fds_[1] = std::move(v6);
      wake_.drain();
      MutexLock slk(stateMu_);
      open_ = true;
      return *r4;
    }
    return lastErr;
  }

  void close() override {
    {
      UniqueLock lk(stateMu_);
      if (!open_ && active_ == 0) return;
      closing_ = true;
      wake_.signal();
      while (active_ != 0) stateCv_.wait(lk);
      open_ = false;
      closing_ = false;
    }
    ExclusiveLock lk(fdMu_);
    for (Fd& fd : fds_) fd.reset();
  }

  size_t receivers() const override { return 2; }

  Result<size_t> receive(size_t which, std::span<UdpMessage> msgs) override {
    {
      MutexLock lk(stateMu_);
      if (!open_ || closing_) return Error("UDP transport is closed");
      active_++;
    }
    auto r = receiveLocked(which, msgs);
    MutexLock lk(stateMu_);
    if (--active_ == 0) stateCv_.notify_all();
    return r;
  }

  Error send(std::span<const UdpMessage> msgs) override {
    SharedLock lk(fdMu_);
    size_t i = 0;
    while (i < msgs.size()) {
      size_t family = msgs[i].ep.ip.is6() ? 1 : 0;
      int fd = fds_[family].get();
      size_t run = 1;
      while (i + run < msgs.size() && (msgs[i + run].ep.ip.is6() ? 1u : 0u) == family) run++;
      if (fd >= 0) sendRun(fd, msgs.subspan(i, run));
      i += run;
    }
    return {};
  }

  void shedInitiations(bool on) override {
    SharedLock lk(fdMu_);
    shedding_ = on;
    for (const Fd& fd : fds_)
      if (fd) applyShedding(fd.get(), on);
  }

  Error setMark(uint32_t mark) override {
#ifdef SO_MARK
    ExclusiveLock lk(fdMu_);  // mark_ is written
    for (const Fd& fd : fds_)
      if (fd && setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0)
        return sysError("cannot set the firewall mark", errno);
    mark_ = mark;
#else
    (void)mark;
#endif
    return {};
  }

 private:
#ifdef __linux__
  // One sendmmsg for datagrams of one family; runs to the same destination with equal
  // lengths go as one UDP_SEGMENT message each, which the kernel cuts up as late as it can.
  void sendRun(int fd, std::span<const UdpMessage> msgs) {
    constexpr size_t kMax = 64;
    mmsghdr hdrs[kMax];
    iovec iovs[kMax * kMaxGsoSegments];
    sockaddr_storage addrs[kMax];
    alignas(cmsghdr) char ctrl[kMax][CMSG_SPACE(sizeof(uint16_t))];
    size_t i = 0;
    while (i < msgs.size()) {
      unsigned n = 0;
      size_t iov = 0;
      while (i < msgs.size() && n < kMax) {
        const UdpMessage& m = msgs[i];
        size_t segs = 1, bytes = m.len;
        if (gso_) {
          while (i + segs < msgs.size() && segs < kMaxGsoSegments && msgs[i + segs].ep == m.ep &&
                 msgs[i + segs].len <= m.len && bytes + msgs[i + segs].len <= kMaxGsoBytes) {
            bytes += msgs[i + segs].len;
            bool last = msgs[i + segs].len < m.len;
            segs++;
            if (last) break;
          }
        }
        hdrs[n] = {};
        msghdr& h = hdrs[n].msg_hdr;
        h.msg_name = &addrs[n];
        h.msg_namelen = toSockaddr(m.ep, addrs[n]);
        h.msg_iov = &iovs[iov];
        h.msg_iovlen = segs;
        for (size_t k = 0; k < segs; k++) iovs[iov++] = {msgs[i + k].buf, msgs[i + k].len};
        if (segs > 1) {
          h.msg_control = ctrl[n];
          h.msg_controllen = sizeof ctrl[n];
          cmsghdr* c = CMSG_FIRSTHDR(&h);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          uint16_t size = uint16_t(m.len);
          memcpy(CMSG_DATA(c), &size, sizeof size);
        }
        n++;
        i += segs;
      }
      unsigned done = 0;
      while (done < n) {
        int r = sendmmsg(fd, hdrs + done, n - done, 0);
        if (r >= 0) {
          done += unsigned(r);
          continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == ENOBUFS) {
          pollfd p{fd, POLLOUT, 0};
          poll(&p, 1, 100);
          continue;
        }
        if (hdrs[done].msg_hdr.msg_controllen && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
          // No segmentation offload on this path: from now on every datagram goes alone.
          gso_ = false;
          size_t first = size_t(hdrs[done].msg_hdr.msg_iov - iovs);
          size_t left = iov - first;
          std::vector<UdpMessage> single;
          for (size_t k = 0; k < left; k++) {
            UdpMessage m;
            m.buf = static_cast<uint8_t*>(iovs[first + k].iov_base);
            m.len = iovs[first + k].iov_len;
            m.ep = fromSockaddr(reinterpret_cast<sockaddr*>(hdrs[done].msg_hdr.msg_name));
            single.push_back(m);
          }
          // Later messages of this round have their own destinations; resend them all.
          for (unsigned k = done + 1; k < n; k++) {
            msghdr& h = hdrs[k].msg_hdr;
            for (size_t v = 0; v < h.msg_iovlen; v++) {
              UdpMessage m;
              m.buf = static_cast<uint8_t*>(h.msg_iov[v].iov_base);
              m.len = h.msg_iov[v].iov_len;
              m.ep = fromSockaddr(reinterpret_cast<sockaddr*>(h.msg_name));
              single.push_back(m);
            }
          }
          sendRun(fd, single);
          break;
        }
        done++;  // this datagram cannot go (unreachable, too big); the rest still may
      }
    }
  }
#else
  void sendRun(int fd, std::span<const UdpMessage> msgs) {
    for (const UdpMessage& m : msgs) {
      sockaddr_storage ss;
      socklen_t sl = toSockaddr(m.ep, ss);
      while (sendto(fd, m.buf, m.len, 0, reinterpret_cast<sockaddr*>(&ss), sl) < 0 && errno == EINTR) {
      }
    }
  }
#endif

  Result<uint16_t> bindSocket(int family, uint16_t port, Fd& out, int& err) TAVRIN_REQUIRES(fdMu_) {
    // Flags set afterwards: macOS has no SOCK_CLOEXEC or SOCK_NONBLOCK.
    Fd owner(socket(family, SOCK_DGRAM, 0));
    if (!owner) {
      err = errno;
      return sysError("UDP socket", err);
    }
    int fd = owner.get();
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    int size = 4 << 20;
#ifdef SO_RCVBUFFORCE
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
#endif
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
#ifdef SO_SNDBUFFORCE
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) < 0)
#endif
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
#ifdef __linux__
    // Let the kernel hand us runs of datagrams from one sender as one buffer.
    gro_[family == AF_INET6] = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
#endif
    if (shedding_) applyShedding(fd, true);
#ifdef SO_MARK
    if (mark_) setsockopt(fd, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_);
#endif
    sockaddr_storage ss{};
    const uint8_t zeros[16] = {};
    IPPort any{IP::fromBytes(zeros, family == AF_INET ? 4 : 16), port};
    socklen_t sl = toSockaddr(any, ss);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) < 0) {
      err = errno;
      return sysError("bind UDP port " + std::to_string(port), err);
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
    out = std::move(owner);
    return fromSockaddr(reinterpret_cast<sockaddr*>(&ss)).port;
  }

  Result<size_t> receiveLocked(size_t which, std::span<UdpMessage> msgs) {
    int fd;
    {
      SharedLock lk(fdMu_);
      fd = fds_[which].get();
    }
    if (fd < 0) {
      // No socket for this family: wait until closed.
      pollfd p{wake_.fd(), POLLIN, 0};
      while (poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      return Error("UDP transport is closed");
    }
    if (msgs.empty()) {
      // The caller only waits for readiness, to size its batch when there is something to take.
      for (;;) {
        if (closing_) return Error("UDP transport is closed");
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return sysError("poll", errno);
        if (p[0].revents) return size_t(0);
      }
    }
    uint8_t* base = storage_[which].get();
    for (;;) {
      if (closing_) return Error("UDP transport is closed");
#ifdef __linux__
      mmsghdr hdrs[kSlots];
      iovec iovs[kSlots];
      sockaddr_storage addrs[kSlots];
      alignas(cmsghdr) char ctrl[kSlots][CMSG_SPACE(sizeof(int))];
      // Each slot may come back holding a run of datagrams, so ask for no more slots than
      // the caller has entries for when every run is as long as it can be.
      unsigned n = unsigned(std::clamp<size_t>(msgs.size() / kMaxGsoSegments, 1, kSlots));
      if (!gro_[which]) n = unsigned(std::min(msgs.size(), kSlots));
      for (unsigned i = 0; i < n; i++) {
        iovs[i] = {base + i * kSlotSize, kSlotSize};
        hdrs[i] = {};
        hdrs[i].msg_hdr.msg_name = &addrs[i];
        hdrs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        hdrs[i].msg_hdr.msg_iov = &iovs[i];
        hdrs[i].msg_hdr.msg_iovlen = 1;
        hdrs[i].msg_hdr.msg_control = ctrl[i];
        hdrs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
      }
      int r = recvmmsg(fd, hdrs, n, MSG_DONTWAIT, nullptr);
      if (r > 0) {
        dirty_[which] = true;
        size_t out = 0;
        for (int i = 0; i < r; i++) {
          msghdr& h = hdrs[i].msg_hdr;
          if (h.msg_flags & MSG_TRUNC) continue;
          size_t seg = hdrs[i].msg_len;
          for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
              int s;
              memcpy(&s, CMSG_DATA(c), sizeof s);
              if (s > 0) seg = size_t(s);
            }
          }
          IPPort from = fromSockaddr(reinterpret_cast<sockaddr*>(&addrs[i]));
          uint8_t* p = static_cast<uint8_t*>(iovs[i].iov_base);
          for (size_t off = 0; off < hdrs[i].msg_len && out < msgs.size(); off += seg)
            msgs[out++] = {p + off, std::min(seg, hdrs[i].msg_len - off), from};
        }
        if (out > 0) return out;
        continue;
      }
#else
      sockaddr_storage ss;
      socklen_t sl = sizeof ss;
      ssize_t r = recvfrom(fd, base, kSlotSize, 0, reinterpret_cast<sockaddr*>(&ss), &sl);
      if (r >= 0) {
        dirty_[which] = true;
        msgs[0] = {base, size_t(r), fromSockaddr(reinterpret_cast<sockaddr*>(&ss))};
        return size_t(1);
      }
#endif
      if (errno != EAGAIN && errno != EINTR && errno != ECONNREFUSED)
        return sysError("UDP receive", errno);
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
      int ready = poll(p, 2, dirty_[which] ? kIdleReleaseMs : -1);
      if (ready < 0 && errno != EINTR) return sysError("poll", errno);
      if (ready == 0) {
        // Quiet: the slots' pages go back until datagrams come again. What the last call
        // returned pointed into them, but a caller that calls again is done with it.
        releasePages(base, kSlots * kSlotSize);
        dirty_[which] = false;
        return size_t(0);
      }
    }
  }

  Wakeup wake_;
  std::unique_ptr<uint8_t[]> storage_[2];
  // open() takes stateMu_ while holding this one; nothing takes them the other way round.
  SharedMutex fdMu_ TAVRIN_ACQUIRED_BEFORE(stateMu_);
  Fd fds_[2] TAVRIN_GUARDED_BY(fdMu_);  // IPv4, IPv6
#ifdef __linux__
  // The kernel joins received runs (UDP_GRO), per family. Set by open() before any receiver
  // starts, then read by that family's receiver only.
  bool gro_[2] = {false, false};
#endif
  bool dirty_[2] = {false, false};  // slots written since their pages last went back; each
                                    // only by the thread receiving on that socket
#ifdef __linux__
  std::atomic<bool> gso_{true};  // the kernel takes UDP_SEGMENT runs; off after it refused one
#endif
#ifdef SO_MARK
  uint32_t mark_ TAVRIN_GUARDED_BY(fdMu_) = 0;  // firewall mark for sockets opened later
#endif
  std::atomic<bool> shedding_{false};
  Mutex stateMu_;
  CondVar stateCv_;
  bool open_ TAVRIN_GUARDED_BY(stateMu_) = false;
  std::atomic<bool> closing_{false};
  int active_ TAVRIN_GUARDED_BY(stateMu_) = 0;
};

}  // namespace

std::unique_ptr<UdpTransport> createUdpTransport() { return std::make_unique<PosixUdp>(); }

}  // namespace tavrin::wg
