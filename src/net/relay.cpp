// The relay's entry: a relay between two connections that can be watched goes to the relay
// threads (net/relay_loop.h), any other runs on threads of its own (net/relay_threads.h).
#include "net/relay.h"

#include <algorithm>
#include <cstring>

#include "net/relay_loop.h"
#include "net/relay_threads.h"
#include "net/splice_pipe.h"
#include "net/tcp.h"
#include "util/descriptors.h"

namespace tavrin {

void relay(std::shared_ptr<Conn> a, std::string early, std::shared_ptr<Conn> b,
           std::shared_ptr<const RelayLimits> limits) {
  // Only a relay that can run on them starts the relay threads.
  RelayLoops* loops = a->supportsWatch() && b->supportsWatch() ? &RelayLoops::get() : nullptr;
  if (loops == nullptr || !loops->started()) {
    relayOnThreads(std::move(a), std::move(early), std::move(b), *limits);
    return;
  }
  auto r = std::make_unique<Relay>();
  Clock::time_point now = Clock::now();
  r->a.socket = a->hostSocket();
  r->b.socket = b->hostSocket();
  r->a.conn = std::move(a);
  r->b.conn = std::move(b);
  r->ab.lastByte = now;
  r->ba.lastByte = now;
  if (!early.empty()) {
    size_t size = std::max(early.size(), limits->bufferBytes);
    r->ab.buf = RelayBuffer{std::unique_ptr<uint8_t[]>(new uint8_t[size]), size};
    std::memcpy(r->ab.buf.get(), early.data(), early.size());
    r->ab.len = early.size();
  }
  r->limits = std::move(limits);
  loops->adopt(std::move(r));
}

void relay(std::shared_ptr<Conn> a, std::string early, std::shared_ptr<Conn> b, Clock::duration halfClosedIdle) {
  auto limits = std::make_shared<RelayLimits>();
  limits->halfClosedIdle = halfClosedIdle;
  relay(std::move(a), std::move(early), std::move(b), std::move(limits));
}

void startRelayThreads() { (void)RelayLoops::get(); }

size_t relaysOnEvents() { return RelayLoops::running(); }

bool descriptorsToSpare(size_t reserve) {
  return tcpConnectionsOpen() + 2 * splicePipesOpen() + reserve < descriptorLimit();
}

}  // namespace tavrin
