#pragma once
// The relay on readiness events: a few threads, each waiting on a poller for the connections
// of its relays and pumping their directions until every call would block. An idle relay holds
// no thread and no buffer, only its record and its two connections. Internal to the relay.
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "net/relay_pump.h"

namespace tavrin {

class RelayLoop;

// The relay threads of the process, started on first use and never stopped: relays outlive
// whatever started them.
class RelayLoops {
 public:
  static RelayLoops& get();

  // Whether any relay thread could be started.
  bool started() const { return !loops_.empty(); }
  // Hands the relay to one of the threads, which must have started.
  void adopt(std::unique_ptr<Relay> r);

  // Relays on the threads right now.
  static size_t running() { return running_.load(); }

 private:
  RelayLoops();

  std::vector<std::unique_ptr<RelayLoop>> loops_;
  std::atomic<size_t> next_{0};
  static inline std::atomic<size_t> running_{0};
};

}  // namespace tavrin
