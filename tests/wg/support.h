#pragma once
// Shared fixtures of the WireGuard tests: a fake clock, an outbox that records, key helpers.
#include <string>
#include <utility>
#include <vector>

#include "wg/clock.h"
#include "wg/core.h"

namespace tavrin::wg::testing {

class FakeClock final : public Clock {
 public:
  int64_t now() override { return mono; }
  int64_t wallNow() override { return wall; }
  void advance(int64_t ns) {
    mono += ns;
    wall += ns;
  }
  int64_t mono = 1000 * kSecond;
  int64_t wall = 1'700'000'000 * kSecond;
};

struct Sent {
  IPPort to;
  std::vector<uint8_t> data;
};

class RecordingOutbox final : public Outbox {
 public:
  void send(const IPPort& to, std::span<const uint8_t> d) override {
    sent.push_back({to, {d.begin(), d.end()}});
  }
  std::vector<Sent> take() { return std::exchange(sent, {}); }
  std::vector<Sent> sent;
};

Key makePrivate();
Key publicOf(const Key& priv);
IPPort ep(const std::string& text);
Prefix prefix(const std::string& text);

// A minimal IPv4 packet (header and payload) from src to dst.
std::vector<uint8_t> ipv4Packet(const std::string& src, const std::string& dst, size_t payload,
                                uint8_t fill = 0xab);

}  // namespace tavrin::wg::testing
