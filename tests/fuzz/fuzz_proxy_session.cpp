// libFuzzer target: one whole client session of the proxy server (SOCKS5 or HTTP, handshake,
// dial, relay). The first byte picks what the dial does; the rest is what the client sends.
// A session must end by itself: a hang shows as libFuzzer's timeout.
#include <atomic>
#include <cstdint>
#include <string>

#include "fuzz/mem_conn.h"
#include "proxy/server.h"

namespace {

using namespace tavrin;
using fuzz::Latch;
using fuzz::MemConn;

// Hands out one connection, then fails as a closed listener does.
class OneClient final : public Listener {
 public:
  explicit OneClient(ConnPtr c) : c_(std::move(c)) {}
  Result<ConnPtr> accept() override {
    if (!c_) return Error("use of closed network connection");
    return std::move(c_);
  }
  Addr addr() const override { return Addr::tcp(IP::v4(127, 0, 0, 1), 1080); }
  Error close() override { return {}; }

 private:
  ConnPtr c_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  std::string client(reinterpret_cast<const char*>(data + 1), size - 1);

  auto clientDone = std::make_shared<Latch>();
  auto upstreamDone = std::make_shared<Latch>();
  std::atomic<bool> dialed = false;
  dialFunc dial = [&](const Context&, std::string_view, std::string_view) -> Result<ConnPtr> {
    switch (mode) {
      case 1: return errNotAllowed;
      case 2: return Error("connection refused");
      case 3: return Error("i/o timeout", ErrKind::Timeout);
    }
    dialed = true;
    return ConnPtr(std::make_unique<MemConn>("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", upstreamDone));
  };
  serveProxy(std::make_shared<OneClient>(std::make_unique<MemConn>(client, clientDone)), dial);
  clientDone->wait();
  if (dialed) upstreamDone->wait();
  return 0;
}
