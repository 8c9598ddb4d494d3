#pragma once
// A WireGuard device: the protocol over a TUN device and a UDP transport, configured with
// the text of the cross-platform configuration protocol.
//
//   auto tun = createTun("utun", 1280);                      // tun/tun.h
//   auto dev = wg::Device::create(std::move(*tun), wg::createUdpTransport(),
//                                 wg::prefixLogger("(tavrin) "));
//   dev.value()->set("private_key=<hex>\nlisten_port=51820\n");
//   dev.value()->up();
//   dev.value()->set("public_key=<hex>\nallowed_ip=10.0.0.2/32\nendpoint=192.0.2.2:51820\n");
//   dev.value()->get();     // key=value lines, as `wg` reads them
//   dev.value()->close();   // threads stopped, TUN interface gone
//
// Every method is safe to call from any thread.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tun/tun.h"
#include "util/error.h"
#include "wg/udp.h"

namespace tavrin::wg {

// Receives the device's error lines (it logs nothing else), one call per line.
using Logger = std::function<void(std::string_view line)>;

// A logger that writes prefix, the line and a line feed to standard output.
Logger prefixLogger(std::string prefix);

class Device {
 public:
  // Takes ownership of both. The device is down until up(); set() works before that.
  static Result<std::unique_ptr<Device>> create(std::unique_ptr<Tun> tun,
                                                std::unique_ptr<UdpTransport> udp, Logger log);
  ~Device();  // close()
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies one set operation (key=value lines). Nothing of it takes effect when it fails;
  // the error text says which line was wrong.
  Error set(std::string_view config);
  // The configuration and per-peer statistics, as the protocol's get reply (without the
  // closing errno line).
  Result<std::string> get();
  // The peers' sections of get() without any key material but the peers' public keys (no
  // private_key, no preshared_key lines): what statistics and peer lists read, so that a
  // poll never writes the device's secrets into a text.
  Result<std::string> peers();
  // Opens the UDP sockets on listen_port and starts moving packets.
  Error up();
  // Stops every thread of the device and closes its TUN device and sockets. Idempotent.
  void close();
  // Closes and reopens the UDP sockets (after the host's network changed). New sockets,
  // here and when set() changes listen_port, belong to the calling thread's network
  // namespace.
  Error rebind();
  // Also answers the protocol on /var/run/wireguard/<interfaceName>.sock (root only), so the
  // standard `wg show` works. Fails when another live device holds that name.
  Error serveUapi(std::string_view interfaceName, std::string_view dir = "/var/run/wireguard");

  // The errno-level form of set(), as the protocol reports it: 0 on success.
  int setWithErrno(std::string_view config, std::string* message);

  struct Impl;

 private:
  explicit Device(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::wg
