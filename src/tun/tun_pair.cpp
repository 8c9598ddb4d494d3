/*
 * Joins two in-memory Tun devices back to back: a packet written to one end is read at the other.
 * Each direction is a mutex-guarded queue owned jointly by both ends, one end's output being the
 * other's input. Writers copy packets in and wake readers; readers wait, then take as many packets
 * as they have buffers for. Closing either end closes both queues.
 */
#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

#include "tun/tun.h"
#include "util/mutex.h"

namespace tavrin {
namespace {

// One direction of the pair: a bounded queue, so a reader that stops cannot make the
// writer grow memory without end. Like a real interface, it drops when full.
struct Queue {
  static constexpr size_t kLimit = 4096;
  Mutex mu;
  CondVar cv;
  std::deque<std::vector<uint8_t>> packets TAVRIN_GUARDED_BY(mu);
  bool closed TAVRIN_GUARDED_BY(mu) = false;
};

class PairEnd final : public Tun {
 public:
  PairEnd(std::shared_ptr<Queue> in, std::shared_ptr<Queue> out, std::string name, int mtu)
      : in_(std::move(in)), out_(std::move(out)), name_(std::move(name)), mtu_(mtu) {}
  ~PairEnd() override { close(); }

  Result<size_t> read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset, int waitMs) override {
    UniqueLock lk(in_->mu);
    if (waitMs == kWaitForever) {
      while (!in_->closed && in_->packets.empty()) in_->cv.wait(lk);
    } else {
      // One deadline for the whole wait, so a wake-up without a packet does not extend it.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
      while (!in_->closed && in_->packets.empty()) {
        if (in_->cv.wait_until(lk, deadline) == std::cv_status::timeout) break;
      }
      if (!in_->closed && in_->packets.empty()) return size_t(0);
    }
    // Closing wins over waiting packets: those still queued are not delivered.
    if (in_->closed) return Error("TUN device is closed");
    size_t n = 0;
    while (n < bufs.size() && !in_->packets.empty()) {
      std::vector<uint8_t> p = std::move(in_->packets.front());
      in_->packets.pop_front();
      // A packet too big for its buffer is dropped and the buffer offered to the next, so n can be
      // 0 here even after an endless wait.
      if (p.size() + offset > bufs[n].size()) continue;
      memcpy(bufs[n].data() + offset, p.data(), p.size());
      sizes[n++] = p.size();
    }
    return n;
  }

  Error write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    MutexLock lk(out_->mu);
    if (out_->closed) return Error("TUN device is closed");
    for (auto& b : bufs) {
      // When full, the rest of the batch is dropped and the call still succeeds.
      if (out_->packets.size() >= Queue::kLimit) break;
      out_->packets.emplace_back(b.begin() + long(offset), b.end());
    }
    out_->cv.notify_all();
    return {};
  }

  std::string name() const override { return name_; }
  Result<int> mtu() override { return mtu_; }

  void close() override {
    for (auto* q : {in_.get(), out_.get()}) {
      // One lock at a time, so both ends can close at once without deadlock.
      MutexLock lk(q->mu);
      q->closed = true;
      q->cv.notify_all();
    }
  }

 private:
  std::shared_ptr<Queue> in_, out_;
  std::string name_;
  int mtu_;
};

}  // namespace

std::pair<std::unique_ptr<Tun>, std::unique_ptr<Tun>> createTunPair(int mtu, std::string nameA,
                                                                    std::string nameB) {
  auto ab = std::make_shared<Queue>(), ba = std::make_shared<Queue>();
  return {std::make_unique<PairEnd>(ba, ab, std::move(nameA), mtu),
          std::make_unique<PairEnd>(ab, ba, std::move(nameB), mtu)};
}

}  // namespace tavrin
