#pragma once
// Spreads the cipher work of one batch of packets over spare cores. Once the core has given
// each packet of a batch its key and counter under its lock, the packets are independent, so
// slices of the batch can be sealed or opened on other threads. The caller waits for every
// slice before it sends or delivers the batch, so packets leave in the order they came and
// each peer's counters stay in order on the wire.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "util/mutex.h"

namespace tavrin {
class Task;
}

namespace tavrin::wg {

class BatchWorkers {
 public:
  // helpers: threads besides the caller's; 0 leaves all the work to the caller. They start at
  // the first batch large enough to share, so an idle device holds none.
  explicit BatchWorkers(size_t helpers);
  ~BatchWorkers();  // stops and joins the helpers
  BatchWorkers(const BatchWorkers&) = delete;
  BatchWorkers& operator=(const BatchWorkers&) = delete;

  // Calls work(begin, end) for slices that cover [0, n) once, on this thread and the helpers,
  // and returns when all of them are done. Small batches, and batches that come while another
  // one is shared out, run on this thread alone: no caller ever waits for another's batch.
  void forEach(size_t n, const std::function<void(size_t begin, size_t end)>& work);

  size_t helpers() const { return helpers_; }

 private:
  void start();
  void helperLoop();
  void take();  // works slices of the current batch until none are left

  const size_t helpers_;
  std::atomic<bool> sharing_{false};  // a caller is sharing a batch out
  // The current batch. Its fields are set before generation_ moves on, and a helper reads them
  // only once it counts itself inside_ while the batch is still open_.
  const std::function<void(size_t, size_t)>* work_ = nullptr;
  size_t n_ = 0;
  std::atomic<size_t> next_{0}, done_{0}, inside_{0};
  std::atomic<bool> open_{false};
  std::atomic<uint64_t> generation_{0};
  // Sleeping helpers, woken when a batch comes.
  Mutex mu_;
  CondVar wake_;
  std::atomic<size_t> sleepers_{0};
  bool started_ TAVRIN_GUARDED_BY(mu_) = false;
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<Task>> threads_;
};

// Helpers a device takes on this host: none on hosts of fewer than four cores, where the other
// direction, the other end and the applications need the cores; otherwise up to three.
size_t defaultBatchHelpers();

}  // namespace tavrin::wg
