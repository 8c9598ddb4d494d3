// libFuzzer target: the configuration text parser. What it accepts must apply cleanly, and
// what get then prints (less its read-only lines) must parse again.
#include <cstdlib>
#include <string>

#include "wg/clock.h"
#include "wg/core.h"
#include "wg/uapi.h"

namespace {

class Sink final : public tavrin::wg::Outbox {
 public:
  void send(const tavrin::IPPort&, std::span<const uint8_t>) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::wg;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ConfigChange change;
  UapiError err;
  if (!parseSet(text, change, err)) {
    if (err.errnum == 0 || err.message.empty()) abort();
    return 0;
  }
  if (change.peers.size() > 64) return 0;  // keep each run quick
  static Core* core = new Core(systemClock());
  Sink sink;
  core->apply(change, sink);
  std::string got = formatGet(core->status(), 1, 0);
  std::string settable;
  for (size_t pos = 0, nl; pos < got.size(); pos = nl + 1) {
    nl = got.find('\n', pos);
    std::string line = got.substr(pos, nl - pos);
    if (line.find("_bytes=") == std::string::npos && line.find("last_handshake") == std::string::npos)
      settable += line + "\n";
  }
  if (!parseSet(settable, change, err)) abort();
  // Start each run from an empty device.
  ConfigChange reset;
  reset.replacePeers = true;
  core->apply(reset, sink);
  return 0;
}
