// macOS utun interfaces through the kernel control socket. Every packet carries a 4-byte
// address-family header in network order, which lives in the caller's head-room.
#ifdef __APPLE__

#include <fcntl.h>
#include <net/if.h>
#include <net/if_utun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sys_domain.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "tun/tun.h"
#include "util/fd.h"
#include "util/wakeup.h"

namespace tavrin {
namespace {

// Opens a utun interface and moves whole packets between its non-blocking control socket and the
// caller's buffers. createTun connects and configures the socket, then gives it to the device
// object, whose destruction closes it and so removes the interface. Reads drain the socket and
// sleep in poll only when it is empty; writes send one packet per system call. Closing sets a flag
// shared by both paths and signals the wakeup that poll also watches, so a blocked reader returns.
class DarwinTun final : public Tun {
 public:
  DarwinTun(Fd fd, Wakeup wake, std::string name)
      : fd_(std::move(fd)), wake_(std::move(wake)), name_(std::move(name)) {}
  ~DarwinTun() override { close(); }

  Result<size_t> read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset, int waitMs) override {
    size_t n = 0;
    while (n == 0) {
      if (closed_) return Error("TUN device is closed");
      while (n < bufs.size()) {
        // The address-family header lands just before the packet: with offset 16 the read starts
        // at byte 12, and a result of 1504 means a 1500-byte packet at byte 16.
        uint8_t* at = bufs[n].data() + offset - 4;
        ssize_t r = ::read(fd_.get(), at, bufs[n].size() - offset + 4);
        if (r < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          // Packets already read are handed over rather than lost to the error.
          if (n > 0) break;
          return sysError("read from " + name_, errno);
        }
        if (r <= 4) continue;
        sizes[n++] = size_t(r) - 4;
      }
      if (n == 0) {
        // Once signalled, the wakeup ends the poll, and the loop's next turn sees closed_ and
        // returns the error.
        pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        int ready = poll(p, 2, waitMs);
        if (ready < 0 && errno != EINTR) return sysError("poll " + name_, errno);
        if (ready == 0) return size_t(0);
      }
    }
    return n;
  }

  Error write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    if (closed_) return Error("TUN device is closed");
    for (auto& b : bufs) {
      // An empty packet has no version nibble to choose the family from.
      if (b.size() <= offset) continue;
      uint8_t* pkt = b.data() + offset;
      uint32_t family = htonl((pkt[0] >> 4) == 6 ? AF_INET6 : AF_INET);
      memcpy(pkt - 4, &family, 4);
      ssize_t r;
      do {
        r = ::write(fd_.get(), pkt - 4, b.size() - offset + 4);
      } while (r < 0 && errno == EINTR);
      // These three errors cost only the current packet; any other ends the batch, leaving later
      // packets unsent.
      if (r < 0 && errno != EAGAIN && errno != ENOBUFS && errno != EINVAL)
        return sysError("write to " + name_, errno);
    }
    return {};
  }

  std::string name() const override { return name_; }

  Result<int> mtu() override {
    Fd s(socket(AF_INET, SOCK_DGRAM, 0));
    ifreq ifr{};
    strlcpy(ifr.ifr_name, name_.c_str(), sizeof ifr.ifr_name);
    if (!s || ioctl(s.get(), SIOCGIFMTU, &ifr) < 0) return sysError("cannot read the MTU of " + name_, errno);
    return ifr.ifr_mtu;
  }

  void close() override {
    // Only the first call signals, so the destructor can repeat an explicit close. The descriptor
    // stays open until destruction, so its number cannot be reused under a running read.
    if (closed_.exchange(true)) return;
    wake_.signal();
  }

 private:
  Fd fd_;
  Wakeup wake_;
  std::string name_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<Tun>> createTun(std::string_view name, int mtu) {
  // "utun" lets the kernel pick the unit; "utunN" asks for unit N.
  unsigned unit = 0;
  if (name.substr(0, 4) != "utun") return Error("utun interface names start with \"utun\"");
  if (name.size() > 4) {
    auto digits = name.substr(4);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), unit);
    if (ec != std::errc() || p != digits.data() + digits.size()) return Error("bad utun name");
    // The kernel counts units from one, and zero means any free one: utun4 asks for unit 5.
    unit++;
  }

  Fd owner(socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL));
  if (!owner) return sysError("utun control socket", errno);
  int fd = owner.get();
  auto fail = [](const std::string& what) { return sysError(what, errno); };
  ctl_info info{};
  strlcpy(info.ctl_name, UTUN_CONTROL_NAME, sizeof info.ctl_name);
  // Looks up the control's numeric id, which connect needs in place of its name.
  if (ioctl(fd, CTLIOCGINFO, &info) < 0) return fail("CTLIOCGINFO");
  sockaddr_ctl sc{};
  sc.sc_len = sizeof sc;
  sc.sc_family = AF_SYSTEM;
  sc.ss_sysaddr = AF_SYS_CONTROL;
  sc.sc_id = info.ctl_id;
  sc.sc_unit = unit;
  // Connecting creates the interface; from here an early return removes it again, as owner closes
  // the socket.
  if (connect(fd, reinterpret_cast<sockaddr*>(&sc), sizeof sc) < 0) return fail("connect utun");
  char ifname[IFNAMSIZ] = {};
  socklen_t len = sizeof ifname;
  // The real name is needed below for the MTU, and with a kernel-chosen unit it is known only now.
  if (getsockopt(fd, SYSPROTO_CONTROL, UTUN_OPT_IFNAME, ifname, &len) < 0)
    return fail("UTUN_OPT_IFNAME");
  // Without O_NONBLOCK, draining an empty socket would block in the read itself, where the wakeup
  // cannot reach it.
  if (fcntl(fd, F_SETFL, O_NONBLOCK) < 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
    return fail("fcntl utun");

  Fd s(socket(AF_INET, SOCK_DGRAM, 0));
  ifreq ifr{};
  strlcpy(ifr.ifr_name, ifname, sizeof ifr.ifr_name);
  ifr.ifr_mtu = mtu;
  if (!s || ioctl(s.get(), SIOCSIFMTU, &ifr) < 0) return fail(std::string("cannot set the MTU of ") + ifname);

  Wakeup wake;
  if (Error err = wake.open()) return err;
  return std::unique_ptr<Tun>(std::make_unique<DarwinTun>(std::move(owner), std::move(wake), ifname));
}

}  // namespace tavrin

#endif  // __APPLE__
