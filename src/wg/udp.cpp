#include "wg/udp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace tavrin::wg {
namespace {

constexpr size_t kBatch = 64;

Error sysError(const std::string& what, int err) { return Error(what + ": " + strerror(err)); }

class PosixUdp final : public UdpTransport {
 public:
  PosixUdp() {
    if (pipe(wake_) == 0) {
      for (int fd : wake_) fcntl(fd, F_SETFD, FD_CLOEXEC);
      fcntl(wake_[0], F_SETFL, O_NONBLOCK);
    }
  }
  ~PosixUdp() override {
    close();
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  Result<uint16_t> open(uint16_t port) override {
    close();
    std::unique_lock lk(fdMu_);
    Error lastErr;
    // With port 0 the IPv6 socket must get the port the kernel gave IPv4, which may be taken
    // for IPv6; pick again a few times.
    for (int attempt = 0; attempt < (port == 0 ? 10 : 1); attempt++) {
      int v4 = -1, v6 = -1, err = 0;
      auto r4 = bindSocket(AF_INET, port, v4, err);
      if (!r4) return r4.error();
      auto r6 = bindSocket(AF_INET6, *r4, v6, err);
      if (!r6 && err != EAFNOSUPPORT) {  // without IPv6 at all, IPv4 alone will do
        ::close(v4);
        lastErr = r6.error();
        continue;
      }
      fds_[0] = v4;
      fds_[1] = v6;
      drainWake();
      open_ = true;
      return *r4;
    }
    return lastErr;
  }

  void close() override {
    {
      std::unique_lock lk(stateMu_);
      if (!open_ && active_ == 0) return;
      closing_ = true;
      char c = 1;
      (void)!::write(wake_[1], &c, 1);
      stateCv_.wait(lk, [&] { return active_ == 0; });
      open_ = false;
      closing_ = false;
    }
    std::unique_lock lk(fdMu_);
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  size_t receivers() const override { return 2; }

  Result<size_t> receive(size_t which, std::span<UdpMessage> msgs) override {
    {
      std::lock_guard lk(stateMu_);
      if (!open_ || closing_) return Error("UDP transport is closed");
      active_++;
    }
    auto r = receiveLocked(which, msgs);
    std::lock_guard lk(stateMu_);
    if (--active_ == 0) stateCv_.notify_all();
    return r;
  }

  Error send(std::span<const UdpMessage> msgs) override {
    std::shared_lock lk(fdMu_);
    size_t i = 0;
    while (i < msgs.size()) {
      int fd = fds_[msgs[i].ep.family == 6 ? 1 : 0];
      if (fd < 0) {
        i++;
        continue;
      }
#ifdef __linux__
      // One sendmmsg for a run of datagrams of the same family.
      mmsghdr hdrs[kBatch];
      iovec iovs[kBatch];
      sockaddr_storage addrs[kBatch];
      unsigned n = 0;
      while (i + n < msgs.size() && n < kBatch && (msgs[i + n].ep.family == 6) == (fd == fds_[1])) {
        const UdpMessage& m = msgs[i + n];
        iovs[n] = {m.buf, m.len};
        hdrs[n] = {};
        hdrs[n].msg_hdr.msg_name = &addrs[n];
        hdrs[n].msg_hdr.msg_namelen = m.ep.toSockaddr(addrs[n]);
        hdrs[n].msg_hdr.msg_iov = &iovs[n];
        hdrs[n].msg_hdr.msg_iovlen = 1;
        n++;
      }
      unsigned done = 0;
      while (done < n) {
        int r = sendmmsg(fd, hdrs + done, n - done, 0);
        if (r < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == ENOBUFS) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
          }
          done++;  // this datagram cannot go (unreachable, too big); the rest still may
          continue;
        }
        done += unsigned(r);
      }
      i += n;
#else
      const UdpMessage& m = msgs[i++];
      sockaddr_storage ss;
      socklen_t sl = m.ep.toSockaddr(ss);
      while (sendto(fd, m.buf, m.len, 0, reinterpret_cast<sockaddr*>(&ss), sl) < 0 && errno == EINTR) {
      }
#endif
    }
    return {};
  }

  Error setMark(uint32_t mark) override {
#ifdef SO_MARK
    std::shared_lock lk(fdMu_);
    for (int fd : fds_)
      if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0)
        return sysError("cannot set the firewall mark", errno);
    mark_ = mark;
#else
    (void)mark;
#endif
    return {};
  }

 private:
  Result<uint16_t> bindSocket(int family, uint16_t port, int& out, int& err) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      err = errno;
      return sysError("UDP socket", err);
    }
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
#ifdef SO_MARK
    if (mark_) setsockopt(fd, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_);
#endif
    sockaddr_storage ss{};
    Endpoint any;
    any.family = family == AF_INET ? 4 : 6;
    any.port = port;
    socklen_t sl = any.toSockaddr(ss);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) < 0) {
      err = errno;
      ::close(fd);
      return sysError("bind UDP port " + std::to_string(port), err);
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
    out = fd;
    return Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&ss)).port;
  }

  void drainWake() {
    char buf[64];
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
  }

  Result<size_t> receiveLocked(size_t which, std::span<UdpMessage> msgs) {
    int fd;
    {
      std::shared_lock lk(fdMu_);
      fd = fds_[which];
    }
    if (fd < 0) {
      // No socket for this family: wait until closed.
      pollfd p{wake_[0], POLLIN, 0};
      while (poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      return Error("UDP transport is closed");
    }
    for (;;) {
      if (closing_) return Error("UDP transport is closed");
#ifdef __linux__
      mmsghdr hdrs[kBatch];
      iovec iovs[kBatch];
      sockaddr_storage addrs[kBatch];
      unsigned n = unsigned(std::min(msgs.size(), kBatch));
      for (unsigned i = 0; i < n; i++) {
        iovs[i] = {msgs[i].buf, msgs[i].cap};
        hdrs[i] = {};
        hdrs[i].msg_hdr.msg_name = &addrs[i];
        hdrs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        hdrs[i].msg_hdr.msg_iov = &iovs[i];
        hdrs[i].msg_hdr.msg_iovlen = 1;
      }
      int r = recvmmsg(fd, hdrs, n, MSG_DONTWAIT, nullptr);
      if (r > 0) {
        size_t out = 0;
        for (int i = 0; i < r; i++) {
          if (hdrs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
          msgs[out].len = hdrs[i].msg_len;
          msgs[out].ep = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&addrs[i]));
          if (out != size_t(i)) std::swap(msgs[out].buf, msgs[size_t(i)].buf);
          out++;
        }
        if (out > 0) return out;
        continue;
      }
#else
      sockaddr_storage ss;
      socklen_t sl = sizeof ss;
      ssize_t r = recvfrom(fd, msgs[0].buf, msgs[0].cap, 0, reinterpret_cast<sockaddr*>(&ss), &sl);
      if (r >= 0) {
        msgs[0].len = size_t(r);
        msgs[0].ep = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
        return size_t(1);
      }
#endif
      if (errno != EAGAIN && errno != EINTR && errno != ECONNREFUSED)
        return sysError("UDP receive", errno);
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return sysError("poll", errno);
    }
  }

  int wake_[2] = {-1, -1};
  std::shared_mutex fdMu_;
  int fds_[2] = {-1, -1};
  uint32_t mark_ = 0;
  std::mutex stateMu_;
  std::condition_variable stateCv_;
  bool open_ = false;
  std::atomic<bool> closing_{false};
  int active_ = 0;
};

}  // namespace

std::unique_ptr<UdpTransport> createUdpTransport() { return std::make_unique<PosixUdp>(); }

}  // namespace tavrin::wg
