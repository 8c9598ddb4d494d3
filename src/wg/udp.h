#pragma once
// The UDP side of a WireGuard device: an IPv4 and an IPv6 socket on one port, moving
// datagrams in batches (recvmmsg/sendmmsg where the system has them).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "util/error.h"
#include "net/addr.h"

namespace tavrin::wg {

struct UdpMessage {
  uint8_t* buf = nullptr;
  size_t len = 0;
  IPPort ep;  // receive: the sender; send: the destination
};

inline constexpr uint32_t kInitiationsKeptOneIn = 16;

class UdpTransport {
 public:
  virtual ~UdpTransport() = default;
  // Opens the sockets on port (0: any free port, the same for both families) and returns the
  // port. Opening again first closes what was open.
  virtual Result<uint16_t> open(uint16_t port) = 0;
  // Wakes blocked receivers (which then fail), waits for them to leave, closes the sockets.
  virtual void close() = 0;
  // Independent receive queues; run one receive loop for each.
  virtual size_t receivers() const = 0;
  // Blocks until datagrams arrive on queue `which`; fills msgs from the front and returns
  // how many. The data lies in the transport's own buffers, which the caller may change in
  // place, until the next receive on the same queue. With msgs empty, waits until datagrams
  // are ready and returns 0, taking none. Returns 0 as well after a quiet spell in which the
  // transport gave its buffers' pages back, so that the caller can give back its own. Fails
  // once closed.
  virtual Result<size_t> receive(size_t which, std::span<UdpMessage> msgs) = 0;
  // Sends what it can; a datagram that cannot go is dropped, as UDP would. Runs of
  // datagrams to one destination are cheapest when all but the last have the same length.
  virtual Error send(std::span<const UdpMessage> msgs) = 0;
  // The firewall mark of outgoing packets (Linux); 0 clears it.
  virtual Error setMark(uint32_t mark) = 0;
  // While on, the kernel drops all but a random one in kInitiationsKeptOneIn of the handshake
  // initiations before they reach the sockets' receive buffers, so that a flood of them
  // cannot crowd out data there (Linux; elsewhere nothing changes). The initiations that pass
  // meet the usual cookie rules, and peers retry the ones dropped. Holds across open().
  virtual void shedInitiations(bool on) { (void)on; }
};

std::unique_ptr<UdpTransport> createUdpTransport();

}  // namespace tavrin::wg
