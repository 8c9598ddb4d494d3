/*
 * Lends buffers and pipes to a thread's relays and reuses the one returned last. The count of held
 * pipes includes those lent out, so each pipe taken has to come back through givePipe, or takePipe
 * reaches its limit too early.
 */
#include "net/relay_pools.h"

namespace tavrin {

RelayBuffer RelayPools::takeBuffer(const RelayLimits& limits) {
  if (!spareBuffers_.empty() && spareBuffers_.back().size == limits.bufferBytes) {
    RelayBuffer b = std::move(spareBuffers_.back());
    spareBuffers_.pop_back();
    return b;
  }
  return RelayBuffer{std::unique_ptr<uint8_t[]>(new uint8_t[limits.bufferBytes]), limits.bufferBytes};
}

void RelayPools::giveBuffer(RelayBuffer b, const RelayLimits& limits) {
  if (b && b.size == limits.bufferBytes && spareBuffers_.size() < limits.spareBuffers)
    spareBuffers_.push_back(std::move(b));
}

RelayPipe RelayPools::takePipe(const RelayLimits& limits) {
  // A spare pipe is already counted and open, so neither limit below applies to it.
  if (!sparePipes_.empty()) {
    RelayPipe p = std::move(sparePipes_.back());
    sparePipes_.pop_back();
    return p;
  }
  if (pipesHeld_ >= limits.maxPipes) return nullptr;
  if (!descriptorsToSpare(limits.pipeDescriptorMargin)) return nullptr;
  RelayPipe p = SplicePipe::open();
  if (p) pipesHeld_++;
  return p;
}

void RelayPools::givePipe(RelayPipe p, const RelayLimits& limits) {
  if (!p) return;
  if (p->held() == 0 && sparePipes_.size() < limits.sparePipes) {
    sparePipes_.push_back(std::move(p));
  } else {
    pipesHeld_--;
  }
}

void RelayPools::release() {
  std::vector<RelayBuffer>().swap(spareBuffers_);
  // Pipes still lent out stay counted: 5 held with 3 spare leaves 2.
  pipesHeld_ -= sparePipes_.size();
  std::vector<RelayPipe>().swap(sparePipes_);
}

}  // namespace tavrin
