#pragma once
// The buffers and pipes one relay thread keeps for its busy relays. Internal to the relay.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/relay.h"
#include "net/splice_pipe.h"

namespace tavrin {

struct RelayBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  explicit operator bool() const { return bool(bytes); }
  uint8_t* get() const { return bytes.get(); }
};

using RelayPipe = std::unique_ptr<SplicePipe>;

// Used by its thread alone. Each call follows the limits of the relay it serves.
class RelayPools {
 public:
  // A buffer of limits.bufferBytes, a spare one when there is one.
  RelayBuffer takeBuffer(const RelayLimits& limits);
  // Kept for the next taker while fewer than limits.spareBuffers are.
  void giveBuffer(RelayBuffer b, const RelayLimits& limits);
  // None when the thread holds limits.maxPipes pipes or descriptors run short.
  RelayPipe takePipe(const RelayLimits& limits);
  // A pipe that still holds bytes of an ended direction is closed with them.
  void givePipe(RelayPipe p, const RelayLimits& limits);
  // Every spare buffer and pipe goes, with the room that held them.
  void release();

 private:
  std::vector<RelayBuffer> spareBuffers_;
  std::vector<RelayPipe> sparePipes_;
  size_t pipesHeld_ = 0;  // busy and spare
};

}  // namespace tavrin
