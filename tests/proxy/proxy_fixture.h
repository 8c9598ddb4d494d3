#pragma once
// A proxy server running on a loopback port for the duration of a test, and dial functions that
// record where the proxy wanted to go.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp.h"
#include "proxy/server.h"

namespace tavrin::test {

class RunningProxy {
 public:
  explicit RunningProxy(dialFunc dial, accessFilter filter = nullptr, const std::string& addr = "127.0.0.1:0",
                        ProxyLimits limits = {}) {
    auto ln = listenTCP("tcp", addr);
    if (!ln) return;
    ln_ = *ln;
    thread_ = std::thread([ln = ln_, dial = std::move(dial), filter = std::move(filter), limits] {
      serveProxy(ln, dial, filter, limits);
    });
  }
  ~RunningProxy() {
    if (ln_) (void)ln_->close();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return bool(ln_); }
  uint16_t port() const { return ln_->addr().port; }
  std::string url(const char* scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port()); }

 private:
  ListenerPtr ln_;
  std::thread thread_;
};

// Records every address a proxy dials; route decides what each dial gives.
class DialLog {
 public:
  using Route = std::function<Result<ConnPtr>(const Context&, std::string_view address)>;
  dialFunc dial(Route route) {
    return [this, route](const Context& ctx, std::string_view network, std::string_view address) -> Result<ConnPtr> {
      {
        std::lock_guard lk(mu_);
        asked_.emplace_back(address);
      }
      if (network != "tcp") return Error("unexpected network");
      return route(ctx, address);
    };
  }
  std::vector<std::string> asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;
};

// Every destination leads to the one server at addr.
inline DialLog::Route toServer(std::string addr) {
  return [addr](const Context& ctx, std::string_view) { return dialTCP(ctx, "tcp", addr); };
}
// Every destination is refused by policy (wrapped, as a real dial function may do).
inline DialLog::Route refuseAll() {
  return [](const Context&, std::string_view a) -> Result<ConnPtr> {
    return errNotAllowed.wrap("dial " + std::string(a));
  };
}
inline DialLog::Route unreachable() {
  return [](const Context&, std::string_view a) -> Result<ConnPtr> {
    return Error("dial tcp " + std::string(a) + ": connection refused");
  };
}
// Every destination is unreachable, which each dial finds out only after wait.
inline DialLog::Route unreachableAfter(Clock::duration wait) {
  return [wait](const Context& ctx, std::string_view a) -> Result<ConnPtr> {
    std::this_thread::sleep_for(wait);
    return unreachable()(ctx, a);
  };
}

// SOCKS5 bytes on the wire: the greeting reply that picks "no authentication", a reply with a
// code and an empty IPv4 address, and the greeting plus a CONNECT to an IPv4 address.
inline const std::string kGreetingReply("\x05\x00", 2);
inline std::string socksReply(uint8_t code) {
  return std::string("\x05", 1) + char(code) + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
}
inline std::string port2(uint16_t p) { return std::string{char(p >> 8), char(p & 0xff)}; }
inline std::string socksConnectV4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return std::string("\x05\x01\x00\x05\x01\x00\x01", 7) + char(a) + char(b) + char(c) + char(d) + port2(port);
}
// Greeting plus a CONNECT to 127.0.0.1:port.
inline std::string socksConnect(uint16_t port) { return socksConnectV4(127, 0, 0, 1, port); }

}  // namespace tavrin::test
