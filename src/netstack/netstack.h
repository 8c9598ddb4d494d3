#pragma once
// The user-space TCP/IP stack: virtual interfaces whose packets travel through a Tun object
// instead of the system, and TCP over them behind the same Conn/Listener interface as the
// host's sockets. One stack serves the whole process; each interface is a network of its own:
// it accepts only packets for its own address, sends only through itself, and never forwards.
//
//   auto itf = netstack::createInterface(IP::v4(10, 0, 0, 2), 1280);
//   auto dev = wg::Device::create(std::move(itf->tun), wg::createUdpTransport(), log);
//   auto conn = itf->net->dial(ctx, "tcp", "10.0.0.1:80");     // through the device
//   dev.value()->close();   // ends every connection and listener of the interface
#include <memory>
#include <string_view>

#include "net/addr.h"
#include "net/conn.h"
#include "net/context.h"
#include "tun/tun.h"
#include "util/error.h"

namespace tavrin::netstack {

struct Iface;

// The network handle of one interface: TCP from and to its address. Safe to use from many
// threads at once; once the interface is down every call fails with "network is closed".
class Net {
 public:
  explicit Net(std::shared_ptr<Iface> iface);
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // network "tcp" or "tcp4"; address a literal IPv4 address and port (names are never looked
  // up here; an IPv4-mapped IPv6 address counts as IPv4). The connection leaves from the
  // interface's address. ctx's deadline and cancellation bound the connect; a refused
  // connect fails with "connection refused".
  Result<ConnPtr> dial(const Context& ctx, std::string_view network, std::string_view address);

  // address is the interface's own address, 0.0.0.0 or an empty host (all the same: the
  // interface has one address) and a port (0 picks a free one). Accepted connections report
  // the client's address and port as their remote address.
  Result<ListenerPtr> listen(std::string_view network, std::string_view address);

  IP address() const;

 private:
  std::shared_ptr<Iface> iface_;
};

struct Interface {
  std::unique_ptr<Tun> tun;  // the device side; hand it to the WireGuard device
  std::shared_ptr<Net> net;
};

// Brings up an interface with one IPv4 address and an MTU of at least 576. Every packet the
// stack sends on it comes out of tun's read(); every packet written into tun goes into the
// stack when it is addressed to the interface's address, and is dropped otherwise. Writing
// blocks while the stack is busy with earlier packets, so a fast sender is slowed, not
// dropped. Closing (or destroying) tun takes the interface down: every connection over it
// fails, every listener's accept fails, and net refuses further calls.
Result<Interface> createInterface(const IP& address, int mtu);

}  // namespace tavrin::netstack
