#pragma once
// The bounded queue between the UDP receive loops and the handshake worker. Handshake
// messages cost Diffie-Hellman work or at least a MAC and a cookie reply; behind this queue
// they never hold up the data the receive loops open. When it is full, what arrives is
// dropped and counted. A queue longer than an eighth of its capacity means the device is
// under load, and stays so for a second after: then the worker wants cookies first.
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

#include "net/addr.h"
#include "util/mutex.h"
#include "wg/clock.h"
#include "wg/messages.h"

namespace tavrin::wg {

// One queued handshake message, copied out of the receive buffers.
// Trivial to copy and destroy: the queue's slots are raw storage.
struct QueuedHandshake {
  IPPort from;
  uint16_t len = 0;
  uint8_t data[sizeof(MsgInitiation)];  // the largest of the three
  std::span<const uint8_t> bytes() const { return {data, len}; }
};

static_assert(std::is_trivially_copyable_v<QueuedHandshake> && std::is_trivially_destructible_v<QueuedHandshake>);

struct IncomingHandshake {
  std::span<const uint8_t> bytes;  // at most sizeof(MsgInitiation); longer is dropped
  IPPort from;
};

class HandshakeQueue {
 public:
  static constexpr size_t kDefaultCapacity = 4096;

  size_t capacity() const { return capacity_; }

  explicit HandshakeQueue(Clock& clock, size_t capacity = kDefaultCapacity);
  HandshakeQueue(const HandshakeQueue&) = delete;
  HandshakeQueue& operator=(const HandshakeQueue&) = delete;

  // Receive path: copies what fits under one short lock, drops (and counts) the rest.
  // Returns how many wait now (0 when msgs is empty, without looking).
  size_t push(std::span<const IncomingHandshake> msgs);
  // Worker: waits for messages and moves up to out.size() of them into out; returns how
  // many, 0 once closed. underLoad tells whether the device was under load as they left.
  size_t pop(std::span<QueuedHandshake> out, bool& underLoad);
  // Wakes the worker for good; later pushes are dropped. Idempotent.
  void close();

  uint64_t dropped();
  size_t size();

 private:
  Clock& clock_;
  Mutex mu_;
  CondVar cv_;
  QueuedHandshake* slot(size_t i) TAVRIN_REQUIRES(mu_) {
    return std::launder(reinterpret_cast<QueuedHandshake*>(ring_.get() + i * sizeof(QueuedHandshake)));
  }

  size_t capacity_;
  // Storage for capacity_ slots, allocated at the first push and left unwritten: a slot's page
  // becomes resident when a message first lands there. The ring starts over at its first slot
  // whenever it is empty, so a device that handshakes now and then touches a page or two.
  std::unique_ptr<std::byte[]> ring_ TAVRIN_GUARDED_BY(mu_);
  size_t touched_ TAVRIN_GUARDED_BY(mu_) = 0;  // slots written since the ring's pages last went back
  size_t head_ TAVRIN_GUARDED_BY(mu_) = 0;
  size_t count_ TAVRIN_GUARDED_BY(mu_) = 0;
  uint64_t dropped_ TAVRIN_GUARDED_BY(mu_) = 0;
  int64_t underLoadUntil_ TAVRIN_GUARDED_BY(mu_) = -1;
  bool waiting_ TAVRIN_GUARDED_BY(mu_) = false;
  bool closed_ TAVRIN_GUARDED_BY(mu_) = false;
};

}  // namespace tavrin::wg
