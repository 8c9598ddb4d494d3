// Linux TUN devices through /dev/net/tun.
#ifdef __linux__

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "tun/tun.h"

namespace tavrin {
namespace {

Error sysError(const std::string& what, int err) {
  return Error(what + ": " + strerror(err), err == ENOENT ? ErrKind::NotFound : ErrKind::Generic);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

class LinuxTun final : public Tun {
 public:
  LinuxTun(int fd, int wake, std::string name) : fd_(fd), wake_(wake), name_(std::move(name)) {}
  ~LinuxTun() override { close(); }

  Result<size_t> read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override {
    size_t n = 0;
    while (n == 0) {
      if (closed_) return Error("TUN device is closed");
      while (n < bufs.size()) {
        ssize_t r = ::read(fd_.get(), bufs[n].data() + offset, bufs[n].size() - offset);
        if (r < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          if (n > 0) break;
          return sysError("read from " + name_, errno);
        }
        sizes[n++] = size_t(r);
      }
      if (n == 0) {
        pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return sysError("poll " + name_, errno);
      }
    }
    return n;
  }

  Error write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    if (closed_) return Error("TUN device is closed");
    for (auto& b : bufs) {
      ssize_t r;
      do {
        r = ::write(fd_.get(), b.data() + offset, b.size() - offset);
      } while (r < 0 && errno == EINTR);
      // A full queue or a packet the kernel dislikes costs that packet only.
      if (r < 0 && errno != EAGAIN && errno != EINVAL && errno != ENOBUFS)
        return sysError("write to " + name_, errno);
    }
    return {};
  }

  std::string name() const override { return name_; }

  Result<int> mtu() override {
    Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    if (s.get() < 0 || ioctl(s.get(), SIOCGIFMTU, &ifr) < 0)
      return sysError("cannot read the MTU of " + name_, errno);
    return ifr.ifr_mtu;
  }

  void close() override {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  Fd fd_, wake_;
  std::string name_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<Tun>> createTun(std::string_view name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ - 2) return Error("bad TUN interface name");
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sysError("open /dev/net/tun", errno);
  Fd owner(fd);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::string want(name);
  if (want == "utun") want = "utun%d";  // the kernel picks the first free number
  strncpy(ifr.ifr_name, want.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) return sysError("TUNSETIFF " + want, errno);
  std::string actual = ifr.ifr_name;

  Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq m{};
  strncpy(m.ifr_name, actual.c_str(), IFNAMSIZ - 1);
  m.ifr_mtu = mtu;
  if (sock.get() < 0 || ioctl(sock.get(), SIOCSIFMTU, &m) < 0)
    return sysError("cannot set the MTU of " + actual, errno);

  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return sysError("eventfd", errno);
  return std::unique_ptr<Tun>(std::make_unique<LinuxTun>(owner.release(), wake, actual));
}

}  // namespace tavrin

#endif  // __linux__
