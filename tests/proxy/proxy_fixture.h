#pragma once
// A proxy server running on a loopback port for the duration of a test, and dial functions that
// record where the proxy wanted to go.
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp.h"
#include "proxy/proxy.h"

namespace tavrin::test {

class RunningProxy {
 public:
  explicit RunningProxy(dialFunc dial, accessFilter filter = nullptr, const std::string& addr = "127.0.0.1:0") {
    auto ln = listenTCP("tcp", addr);
    if (!ln) return;
    ln_ = *ln;
    thread_ = std::thread([ln = ln_, dial = std::move(dial), filter = std::move(filter)] { serveProxy(ln, dial, filter); });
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

}  // namespace tavrin::test
