#pragma once
// TUN devices: a system interface that hands IP packets to this process and takes them
// back. One interface for the Linux and macOS drivers and for an in-process pair.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace tavrin {

class Tun {
 public:
  // Head-room every read and write buffer must leave in front of the packet; devices may
  // use it for their own headers.
  static constexpr size_t kMinOffset = 16;

  virtual ~Tun() = default;

  // read's waitMs that waits for as long as it takes.
  static constexpr int kWaitForever = -1;

  // Waits up to waitMs milliseconds (kWaitForever: no limit) for at least one packet, then
  // reads up to bufs.size() of them. Packet i lands at bufs[i].data() + offset with its length
  // in sizes[i]; a packet larger than its buffer is dropped. Returns how many were read (0
  // when the wait ran out), or an error once closed.
  virtual Result<size_t> read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset, int waitMs) = 0;
  // Writes packets: bufs[i] holds offset bytes of head-room (offset >= kMinOffset, free
  // for the device to overwrite) followed by the packet. The device may change the packets'
  // headers too (when it joins packets of a flow); the buffers are the caller's again once
  // write returns. Packets the system refuses are dropped.
  virtual Error write(std::span<std::span<uint8_t>> bufs, size_t offset) = 0;

  // The interface's name as the system reports it (e.g. utun4).
  virtual std::string name() const = 0;
  virtual Result<int> mtu() = 0;
  // Wakes blocked readers and makes every later read and write fail. The interface itself
  // goes away when the object is destroyed.
  virtual void close() = 0;
};

// A system TUN interface. "utun" lets the system pick the number (utun0, utun1, ...).
Result<std::unique_ptr<Tun>> createTun(std::string_view name, int mtu);

// Two connected in-process devices: what one writes, the other reads. For tests and for
// the user-space network stack.
std::pair<std::unique_ptr<Tun>, std::unique_ptr<Tun>> createTunPair(int mtu,
                                                                    std::string nameA = "pair0",
                                                                    std::string nameB = "pair1");

}  // namespace tavrin
