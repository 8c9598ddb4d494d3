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

#include <algorithm>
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
// Buffers one read lays a super-packet out over: more than the segments of a 64 KB packet
// of any segment size a path with 1280 bytes of MTU has.
constexpr size_t kMaxRegions = 64;
// The first buffer's part of a read before any super-packet has shown the layout.
constexpr size_t kFirstRegion = 1500;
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
        if (!vnet_) {
          ssize_t r = readOnce(bufs[n].data() + offset, bufs[n].size() - offset);
          if (r == -EAGAIN) break;
          if (r < 0) {
            if (n > 0) break;
            return sysError("read from " + name_, int(-r));
          }
          sizes[n++] = size_t(r);
          continue;
        }
        // A super-packet lands already cut when the room left takes the largest one.
        if (n > 0 && layout_.known() && bufs.size() - n < maxSegments()) break;
        ssize_t r = readLaidOut(bufs.subspan(n), offset);
        if (r == -EAGAIN) break;
        if (r < 0) {
          if (n > 0) break;
          return sysError("read from " + name_, int(-r));
        }
        n += landed(bufs.subspan(n), sizes.subspan(n), offset, size_t(r));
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
  // The most segments a super-packet of the learnt layout can land as.
  size_t maxSegments() const {
    return std::min(kMaxRegions, (kMaxPacket - layout_.hl + layout_.mss - 1) / layout_.mss);
  }

  // One read(); the byte count, or -errno (EINTR retried).
  ssize_t readOnce(uint8_t* at, size_t room) {
    for (;;) {
      ssize_t r = ::read(fd_.get(), at, room);
      if (r >= 0) return r;
      if (errno != EINTR) return -errno;
    }
  }

  // Reads one packet with its virtio header into the regions the layout gives bufs (see
  // offload::Layout), the rest of it into the scratch buffer: a super-packet of the flow that
  // set the layout lands cut into segments, and anything else is gathered from the regions
  // afterwards. Returns the byte count or -errno, as readOnce.
  ssize_t readLaidOut(std::span<std::span<uint8_t>> bufs, size_t offset) {
    iovec iov[kMaxRegions + 2];
    int k = 0;
    iov[k++] = {&readHdr_, kVnetLen};
    regions_ = 0;
    if (layout_.known()) {
      for (size_t i = 0; i < bufs.size() && regions_ < kMaxRegions; i++) {
        size_t skip = i == 0 ? 0 : layout_.hl, len = i == 0 ? layout_.hl + layout_.mss : layout_.mss;
        if (bufs[i].size() < offset + layout_.hl + layout_.mss) break;
        iov[k++] = {bufs[i].data() + offset + skip, len};
        regions_++;
      }
    } else if (bufs[0].size() >= offset + kFirstRegion) {
      // Until a super-packet has shown the layout, a packet of up to a full frame still
      // lands where it is wanted.
      iov[k++] = {bufs[0].data() + offset, kFirstRegion};
      regions_ = 1;
    }
    for (int i = 1; i < k; i++) regionIov_[i - 1] = iov[i];
    iov[k++] = {scratch_.get() + kVnetLen, kMaxPacket};
    for (;;) {
      ssize_t r = ::readv(fd_.get(), iov, k);
      if (r >= 0) return r;
      if (errno != EINTR) return -errno;
    }
  }

  // Bytes of the packet the last readLaidOut put in its regions rather than in the scratch buffer.
  size_t inRegions(size_t len) const {
    size_t got = 0;
    for (size_t i = 0; i < regions_ && got < len; i++) got += std::min(regionIov_[i].iov_len, len - got);
    return got;
  }

  // Puts the packet of len bytes that the last readLaidOut spread out together behind the
  // scratch buffer's virtio header.
  void gather(size_t len) {
    uint8_t* to = scratch_.get() + kVnetLen;
    size_t direct = inRegions(len);
    if (len > direct) memmove(to + direct, to, len - direct);
    size_t at = 0;
    for (size_t i = 0; i < regions_ && at < direct; i++) {
      size_t part = std::min(regionIov_[i].iov_len, direct - at);
      memcpy(to + at, regionIov_[i].iov_base, part);
      at += part;
    }
  }

  // What a read of r bytes by readLaidOut gave: the packets now in bufs, or none when its
  // segments wait in the scratch buffer (or it was dropped).
  size_t landed(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset, size_t r) {
    if (r <= kVnetLen || r - kVnetLen > kMaxPacket) return 0;
    const offload::VirtioNetHdr& h = readHdr_;
    size_t len = r - kVnetLen;
    uint8_t* first = bufs[0].data() + offset;
    if ((h.gsoType & ~offload::kGsoEcn) == offload::kGsoNone) {
      if (len > inRegions(len)) {
        // Longer than the first region: gathered, and copied back when its buffer takes it.
        gather(len);
        if (len > bufs[0].size() - offset) return 0;
        memcpy(first, scratch_.get() + kVnetLen, len);
      }
      if ((h.flags & offload::kNeedsCsum) && !offload::completeChecksum(first, len, h.csumStart, h.csumOffset))
        return 0;
      sizes[0] = len;
      return 1;
    }
    SegmentTarget target{bufs, offset};
    int made = offload::segmentLanded(len, h, layout_, regions_, segmentAt, &target, sizes.data());
    if (made >= 0) return size_t(made);
    // Another layout: cut from the scratch buffer, and laid out as this one from now on.
    gather(len);
    uint8_t* pkt = scratch_.get() + kVnetLen;
    offload::Layout seen = offload::layoutOf(pkt, len, h);
    if (seen.known() && seen.hl < kMaxPacket && seen.hl + seen.mss <= kMaxPacket) layout_ = seen;
    pendingLen_ = len;
    pendingHdr_ = h;
    pendingNext_ = 0;
    return emitSegments(bufs, sizes, offset);
  }

  Error writeVec(const iovec* iov, int count) {
    ssize_t r;
    do {
      r = ::writev(fd_.get(), iov, count);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno != EAGAIN && errno != EINVAL && errno != ENOBUFS)
      return sysError("write to " + name_, errno);
    return {};
  }

  Error writeOne(const uint8_t* p, size_t len) {
    ssize_t r;
    do {
      r = ::write(fd_.get(), p, len);
    } while (r < 0 && errno == EINTR);
    // A full queue or a packet the kernel dislikes costs that packet only.
    if (r < 0 && errno != EAGAIN && errno != EINVAL && errno != ENOBUFS)
      return sysError("write to " + name_, errno);
    return {};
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
  // How super-packets are laid out as they are read, and where the last read put its packet.
  offload::Layout layout_;
  offload::VirtioNetHdr readHdr_{};
  iovec regionIov_[kMaxRegions];
  size_t regions_ = 0;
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
