#include "net/relay_loop.h"

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "net/poller.h"
#include "net/relay_sweep.h"
#include "util/mutex.h"
#include "util/thread.h"

namespace tavrin {
namespace {

constexpr size_t kMaxRelayThreads = 4;
constexpr size_t kRelayThreadStack = 256 * 1024;
constexpr uint64_t kAdoptToken = 0;

}  // namespace

// A relay's token is its id times two plus the side.
class RelayLoop {
 public:
  static std::unique_ptr<RelayLoop> start(std::atomic<size_t>& running) {
    auto poller = Poller::create();
    if (!poller) return nullptr;
    std::unique_ptr<RelayLoop> loop(new RelayLoop(std::move(*poller), running));
    if (loop->thread_.start([l = loop.get()] { l->run(); }, kRelayThreadStack)) return nullptr;
    return loop;
  }

  void adopt(std::unique_ptr<Relay> r) {
    running_++;
    {
      MutexLock lk(inMu_);
      incoming_.push_back(std::move(r));
    }
    poller_->post(kAdoptToken);
  }

 private:
  RelayLoop(std::unique_ptr<Poller> p, std::atomic<size_t>& running) : poller_(std::move(p)), running_(running) {}

  [[noreturn]] void run() {
    // A splice into a socket whose peer has gone raises SIGPIPE (splice has no MSG_NOSIGNAL);
    // blocked here, it cannot end a process that has not set the signal aside.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::vector<Readiness> ready;
    std::vector<uint64_t> due, again;
    Clock::time_point nextSweep = Clock::now() + kRelaySweepEvery;
    for (;;) {
      int timeout = 0;
      if (again.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(nextSweep - Clock::now()).count();
        timeout = int(std::max<decltype(left)>(left, 0));
      }
      due.swap(again);
      again.clear();
      ready.clear();
      poller_->wait(ready, timeout);
      for (const Readiness& r : ready) {
        if (r.token == kAdoptToken) {
          adoptIncoming(due);
          continue;
        }
        auto it = relays_.find(r.token >> 1);
        if (it == relays_.end()) continue;  // a late report for a relay that has ended
        RelaySide& side = (r.token & 1) ? it->second->b : it->second->a;
        if (r.events & kReadable) side.readable = true;
        if (r.events & kWritable) side.writable = true;
        due.push_back(r.token >> 1);
      }
      std::sort(due.begin(), due.end());
      due.erase(std::unique(due.begin(), due.end()), due.end());
      for (uint64_t id : due) serve(id, again);
      due.clear();
      if (Clock::now() >= nextSweep) {
        if (sweep() && relays_.empty()) {
          // The wave is over: the lists sized for it go too.
          std::vector<uint64_t>().swap(due);
          std::vector<uint64_t>().swap(again);  // ids of relays that have all ended
          std::vector<Readiness>().swap(ready);
        }
        nextSweep = Clock::now() + kRelaySweepEvery;
      }
    }
  }

  void adoptIncoming(std::vector<uint64_t>& due) {
    std::vector<std::unique_ptr<Relay>> fresh;
    {
      MutexLock lk(inMu_);
      fresh.swap(incoming_);
    }
    for (auto& r : fresh) {
      uint64_t id = nextId_++;
      Relay& relay = *r;
      relays_.emplace(id, std::move(r));
      // A connection that cannot be watched cannot be relayed here: both ends go.
      if (relay.a.conn->watch(*poller_, id << 1) || relay.b.conn->watch(*poller_, id << 1 | 1)) {
        end(id);
        continue;
      }
      due.push_back(id);
    }
  }

  // Moves what can move in both directions; a relay that used its whole turn goes again after
  // the others, and one whose directions have both ended is closed.
  void serve(uint64_t id, std::vector<uint64_t>& again) {
    auto it = relays_.find(id);
    if (it == relays_.end()) return;  // a late report for a relay that has ended
    Relay& r = *it->second;
    bool more = pump(r.ab, r.a, r.b, pools_, *r.limits);
    more = pump(r.ba, r.b, r.a, pools_, *r.limits) || more;
    if (r.ab.done && r.ba.done) {
      end(id);
    } else if (more) {
      again.push_back(id);
    }
  }

  void end(uint64_t id) {
    auto it = relays_.find(id);
    if (it == relays_.end()) return;
    std::unique_ptr<Relay> r = std::move(it->second);
    relays_.erase(it);
    r->a.conn->unwatch();
    r->b.conn->unwatch();
    (void)r->a.conn->close();
    (void)r->b.conn->close();
    running_--;
    endedSinceRelease_++;
  }

  // Ends the stale relays; after a wave of ended relays memory goes back to the system, with
  // the room of the incoming list once nothing is left. True when memory went back.
  bool sweep() {
    for (uint64_t id : staleRelays(relays_, Clock::now())) {
      Relay& r = *relays_[id];
      if (r.ab.done) {
        finish(r.ba, r.a, pools_, *r.limits);
      } else {
        finish(r.ab, r.b, pools_, *r.limits);
      }
      end(id);
    }
    if (!memoryWorthReleasing(endedSinceRelease_, relays_)) return false;
    if (relays_.empty()) {
      MutexLock lk(inMu_);
      if (incoming_.empty()) decltype(incoming_)().swap(incoming_);
    }
    releaseRelayMemory(pools_, relays_);
    endedSinceRelease_ = 0;
    return true;
  }

  std::unique_ptr<Poller> poller_;
  std::atomic<size_t>& running_;
  Task thread_;
  Mutex inMu_;  // a leaf lock: relays handed to this thread
  std::vector<std::unique_ptr<Relay>> incoming_ TAVRIN_GUARDED_BY(inMu_);
  // Everything below belongs to the loop's thread.
  RelayTable relays_;
  uint64_t nextId_ = kAdoptToken + 1;
  RelayPools pools_;
  size_t endedSinceRelease_ = 0;
};

RelayLoops& RelayLoops::get() {
  static RelayLoops* loops = new RelayLoops();
  return *loops;
}

RelayLoops::RelayLoops() {
  size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxRelayThreads);
  for (size_t i = 0; i < n; i++) {
    if (auto loop = RelayLoop::start(running_)) loops_.push_back(std::move(loop));
  }
}

void RelayLoops::adopt(std::unique_ptr<Relay> r) { loops_[next_++ % loops_.size()]->adopt(std::move(r)); }

}  // namespace tavrin
