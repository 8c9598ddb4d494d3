// Linux TUN devices through /dev/net/tun.
#ifdef __linux__

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "tun/offload.h"
#include "tun/tun.h"
#include "util/fd.h"
#include "util/memory.h"
#include "util/wakeup.h"

namespace tavrin {
namespace {

constexpr size_t kVnetLen = sizeof(offload::VirtioNetHdr);
constexpr size_t kMaxPacket = 65535;
static_assert(Tun::kMinOffset >= kVnetLen);

// With the virtio-net header, one read can bring a TCP super-packet of up to 64 KB that we
// cut into segments, and one write can take many segments of a flow joined together.
class LinuxTun final : public Tun {
 public:
  LinuxTun(int fd, Wakeup wake, std::string name, bool vnet)
      : fd_(fd), wake_(std::move(wake)), name_(std::move(name)), vnet_(vnet) {
    if (vnet_) scratch_.reset(new uint8_t[kVnetLen + kMaxPacket]);
  }
  ~LinuxTun() override { close(); }

  Result<size_t> read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset, int waitMs) override {
    size_t n = 0;
    while (n == 0) {
      if (closed_) return Error("TUN device is closed");
      while (n < bufs.size()) {
        if (pendingLen_) {
          n += emitSegments(bufs.subspan(n), sizes.subspan(n), offset);
          continue;
        }
        // Everything lands in the scratch buffer first, so that a 64 KB super-packet does
        // not dirty every page of the caller's buffers.
        uint8_t* at = vnet_ ? scratch_.get() : bufs[n].data() + offset;
        size_t room = vnet_ ? kVnetLen + kMaxPacket : bufs[n].size() - offset;
        ssize_t r = ::read(fd_.get(), at, room);
        if (r < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          if (n > 0) break;
          return sysError("read from " + name_, errno);
        }
        if (!vnet_) {
          sizes[n++] = size_t(r);
          continue;
        }
        if (size_t(r) <= kVnetLen) continue;
        offload::VirtioNetHdr h;
        memcpy(&h, at, kVnetLen);
        size_t len = size_t(r) - kVnetLen;
        uint8_t* pkt = at + kVnetLen;
        if ((h.gsoType & ~offload::kGsoEcn) == offload::kGsoNone) {
          if ((h.flags & offload::kNeedsCsum) &&
              !offload::completeChecksum(pkt, len, h.csumStart, h.csumOffset))
            continue;
          if (len > bufs[n].size() - offset) continue;
          memcpy(bufs[n].data() + offset, pkt, len);
          sizes[n++] = len;
          continue;
        }
        pendingLen_ = len;
        pendingHdr_ = h;
        pendingNext_ = 0;
      }
      if (n == 0) {
        pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        int ready = poll(p, 2, waitMs);
        if (ready < 0 && errno != EINTR) return sysError("poll " + name_, errno);
        if (ready == 0) {
          // Quiet: the super-packet scratch pages go back until traffic comes again.
          if (vnet_) releasePages(scratch_.get(), kVnetLen + kMaxPacket);
          return size_t(0);
        }
      }
    }
    return n;
  }

  Error write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    if (closed_) return Error("TUN device is closed");
    if (!vnet_) {
      for (auto& b : bufs)
        if (auto err = writeOne(b.data() + offset, b.size() - offset)) return err;
      return {};
    }
    // Segments of one flow go as one packet, put together by the kernel from where they lie.
    offload::Joiner j;
    auto flush = [&]() -> Error {
      if (j.empty()) return {};
      offload::Piece pieces[offload::kMaxJoined];
      iovec iov[offload::kMaxJoined];
      size_t k = j.finish(pieces);
      for (size_t i = 0; i < k; i++) iov[i] = {const_cast<uint8_t*>(pieces[i].data), pieces[i].len};
      return writeVec(iov, int(k));
    };
    for (auto& b : bufs) {
      uint8_t* pkt = b.data() + offset;
      size_t len = b.size() - offset;
      if (j.add(pkt, len)) continue;
      if (auto err = flush()) return err;
      if (j.add(pkt, len)) continue;
      memset(pkt - kVnetLen, 0, kVnetLen);  // no offload: the packet as it is
      if (auto err = writeOne(pkt - kVnetLen, len + kVnetLen)) return err;
    }
    return flush();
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
    wake_.signal();
  }

 private:
  Error writeVec(const iovec* iov, int count) {
    ssize_t r;
    do {
      r = ::writev(fd_.get(), iov, count);
    } while (r < 0 && errno == EINTR);
    // A full queue or a packet the kernel dislikes costs that packet only.
    if (r < 0 && errno != EAGAIN && errno != EINVAL && errno != ENOBUFS)
      return sysError("write to " + name_, errno);
    return {};
  }

  Error writeOne(const uint8_t* p, size_t len) {
    iovec one{const_cast<uint8_t*>(p), len};
    return writeVec(&one, 1);
  }

  struct SegmentTarget {
    std::span<std::span<uint8_t>> bufs;
    size_t offset;
  };
  static uint8_t* segmentAt(void* ctx, size_t i) {
    auto* t = static_cast<SegmentTarget*>(ctx);
    return t->bufs[i].data() + t->offset;
  }

  // Cuts the next segments of the pending super-packet into bufs; returns how many.
  size_t emitSegments(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
    SegmentTarget target{bufs, offset};
    size_t total = 0;
    int made = offload::segment(scratch_.get() + kVnetLen, pendingLen_, pendingHdr_, pendingNext_, bufs.size(),
                                segmentAt, &target, bufs[0].size() - offset, sizes.data(), &total);
    if (made < 0) {
      pendingLen_ = 0;  // malformed: dropped
      return 0;
    }
    pendingNext_ += size_t(made);
    if (pendingNext_ >= total) pendingLen_ = 0;
    return size_t(made);
  }

  Fd fd_;
  Wakeup wake_;
  std::string name_;
  bool vnet_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<uint8_t[]> scratch_;
  size_t pendingLen_ = 0;
  size_t pendingNext_ = 0;
  offload::VirtioNetHdr pendingHdr_{};
};

}  // namespace

Result<std::unique_ptr<Tun>> createTun(std::string_view name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ - 2) return Error("bad TUN interface name");
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sysError("open /dev/net/tun", errno);
  Fd owner(fd);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::string want(name);
  if (want == "utun") want = "utun%d";  // the kernel picks the first free number
  strncpy(ifr.ifr_name, want.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) return sysError("TUNSETIFF " + want, errno);
  std::string actual = ifr.ifr_name;
  // TCP segmentation offload both ways; without it the header stays but carries nothing.
  bool vnet = true;
  if (ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0) ioctl(fd, TUNSETOFFLOAD, 0);

  Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq m{};
  strncpy(m.ifr_name, actual.c_str(), IFNAMSIZ - 1);
  m.ifr_mtu = mtu;
  if (sock.get() < 0 || ioctl(sock.get(), SIOCSIFMTU, &m) < 0)
    return sysError("cannot set the MTU of " + actual, errno);

  Wakeup wake;
  if (Error err = wake.open()) return err;
  return std::unique_ptr<Tun>(std::make_unique<LinuxTun>(owner.release(), std::move(wake), actual, vnet));
}

}  // namespace tavrin

#endif  // __linux__
