#include "wg/handshake_queue.h"

#include <algorithm>
#include <cstring>

#include "util/memory.h"

namespace tavrin::wg {
namespace {

// Slots an emptied ring may have touched and keep resident.
constexpr size_t kKeptSlots = 64;

}  // namespace

HandshakeQueue::HandshakeQueue(Clock& clock, size_t capacity)
    : clock_(clock), capacity_(std::max<size_t>(capacity, 1)) {}

size_t HandshakeQueue::push(std::span<const IncomingHandshake> msgs) {
  if (msgs.empty()) return 0;  // the data path's batches: no lock for them
  bool wake = false;
  size_t waiting;
  {
    MutexLock lk(mu_);
    if (!ring_ && !closed_) ring_.reset(new std::byte[capacity_ * sizeof(QueuedHandshake)]);
    for (const IncomingHandshake& m : msgs) {
      if (closed_ || count_ == capacity_ || m.bytes.size() > sizeof(QueuedHandshake::data)) {
        dropped_++;
        continue;
      }
      size_t i = (head_ + count_++) % capacity_;
      auto* q = ::new (ring_.get() + i * sizeof(QueuedHandshake)) QueuedHandshake;
      q->from = m.from;
      q->len = uint16_t(m.bytes.size());
      memcpy(q->data, m.bytes.data(), m.bytes.size());
      touched_ = std::max(touched_, i + 1);
    }
    wake = waiting_;
    waiting = count_;
  }
  // Only a worker that is asleep needs the system call.
  if (wake) cv_.notify_one();
  return waiting;
}

size_t HandshakeQueue::pop(std::span<QueuedHandshake> out, bool& underLoad) {
  UniqueLock lk(mu_);
  waiting_ = true;
  while (!closed_ && count_ == 0) cv_.wait(lk);
  waiting_ = false;
  if (closed_) return 0;
  int64_t now = clock_.now();
  if (count_ > capacity_ / 8) underLoadUntil_ = now + kSecond;
  underLoad = now < underLoadUntil_;
  size_t n = std::min(out.size(), count_);
  for (size_t i = 0; i < n; i++) {
    out[i] = *slot(head_);
    head_ = (head_ + 1) % capacity_;
  }
  count_ -= n;
  if (count_ == 0) {
    head_ = 0;
    // After a flood the pages it touched go back; a trickle keeps its one page.
    if (touched_ > kKeptSlots) {
      releasePages(ring_.get(), capacity_ * sizeof(QueuedHandshake));
      touched_ = 0;
    }
  }
  return n;
}

void HandshakeQueue::close() {
  MutexLock lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

uint64_t HandshakeQueue::dropped() {
  MutexLock lk(mu_);
  return dropped_;
}

size_t HandshakeQueue::size() {
  MutexLock lk(mu_);
  return count_;
}

}  // namespace tavrin::wg
