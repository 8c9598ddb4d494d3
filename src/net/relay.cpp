// The relay on readiness events: a few threads, each waiting on a poller for the connections
// of its relays and moving bytes until every call would block. An idle relay holds no thread
// and no buffer, only its record and its two connections.
#include "net/relay.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/poller.h"
#include "net/relay_threads.h"
#include "net/task.h"
#include "util/memory.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr size_t kRelayBuffer = 64 * 1024;
// Buffers one direction may move in a turn before the other relays of its thread get theirs.
constexpr int kTurnBudget = 16;
// Free buffers a thread keeps for its next busy relays.
constexpr size_t kSpareBuffers = 8;
constexpr auto kSweepEvery = 1s;
// Relays ended since the last return of free memory that make the next one worth its cost.
constexpr size_t kTrimAfterEnded = 64;
constexpr size_t kMaxRelayThreads = 4;
constexpr size_t kRelayThreadStack = 256 * 1024;
constexpr uint64_t kAdoptToken = 0;

using Buffer = std::unique_ptr<uint8_t[]>;

// One connection of a relay, with what its last calls and reports said: a call that would
// block clears its flag, a report sets it again, so a side waiting on the other costs no
// calls. A relay's token is its id times two plus the side.
struct Side {
  std::shared_ptr<Conn> conn;
  bool readable = true;
  bool writable = true;
};

struct Direction {
  Side* src = nullptr;
  Side* dst = nullptr;
  Buffer buf;  // held only while bytes wait in it or a read is under way
  size_t off = 0, len = 0;
  bool done = false;
  Clock::time_point lastByte;
};

struct Relay {
  Side a, b;
  Direction ab, ba;
  Clock::duration halfClosedIdle{};
};

std::atomic<size_t> relaysRunning{0};

class RelayLoop {
 public:
  static std::unique_ptr<RelayLoop> start() {
    auto poller = Poller::create();
    if (!poller) return nullptr;
    std::unique_ptr<RelayLoop> loop(new RelayLoop(std::move(*poller)));
    if (loop->thread_.start([l = loop.get()] { l->run(); }, kRelayThreadStack)) return nullptr;
    return loop;
  }

  void adopt(std::unique_ptr<Relay> r) {
    {
      std::lock_guard lk(inMu_);
      incoming_.push_back(std::move(r));
    }
    poller_->post(kAdoptToken);
  }

 private:
  explicit RelayLoop(std::unique_ptr<Poller> p) : poller_(std::move(p)) {}

  [[noreturn]] void run() {
    std::vector<Readiness> ready;
    std::vector<uint64_t> due, again;
    Clock::time_point nextSweep = Clock::now() + kSweepEvery;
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
        Side& side = (r.token & 1) ? it->second->b : it->second->a;
        if (r.events & kReadable) side.readable = true;
        if (r.events & kWritable) side.writable = true;
        due.push_back(r.token >> 1);
      }
      std::sort(due.begin(), due.end());
      due.erase(std::unique(due.begin(), due.end()), due.end());
      for (uint64_t id : due) serve(id, again);
      due.clear();
      if (Clock::now() >= nextSweep) {
        sweep();
        nextSweep = Clock::now() + kSweepEvery;
      }
    }
  }

  void adoptIncoming(std::vector<uint64_t>& due) {
    std::vector<std::unique_ptr<Relay>> fresh;
    {
      std::lock_guard lk(inMu_);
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
    bool more = pump(r.ab);
    more = pump(r.ba) || more;
    if (r.ab.done && r.ba.done) {
      end(id);
    } else if (more) {
      again.push_back(id);
    }
  }

  // True when the direction stopped for its turn's end rather than for want of bytes or room.
  bool pump(Direction& d) {
    for (int turn = 0; !d.done; turn++) {
      if (turn == kTurnBudget) return true;
      if (d.off < d.len) {
        if (!d.dst->writable) return false;
        auto w = d.dst->conn->writeNow(d.buf.get() + d.off, d.len - d.off);
        if (!w) {
          if (w.error().is(ErrKind::WouldBlock)) {
            d.dst->writable = false;
          } else {
            finish(d);
          }
          return false;
        }
        d.off += *w;
        d.lastByte = Clock::now();
        continue;
      }
      if (!d.src->readable) return false;
      if (!d.buf) d.buf = takeBuffer();
      auto n = d.src->conn->readNow(d.buf.get(), kRelayBuffer);
      if (!n) {
        if (n.error().is(ErrKind::WouldBlock)) {
          d.src->readable = false;
          giveBuffer(std::move(d.buf));
          d.off = d.len = 0;
        } else {
          finish(d);
        }
        return false;
      }
      if (*n == 0) {
        finish(d);
        return false;
      }
      d.off = 0;
      d.len = *n;
      d.lastByte = Clock::now();
    }
    return false;
  }

  void finish(Direction& d) {
    d.done = true;
    giveBuffer(std::move(d.buf));
    d.off = d.len = 0;
    finishDirection(*d.dst->conn);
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
    relaysRunning--;
    endedSinceTrim_++;
  }

  // Half-closed relays whose open direction fell silent end; after a wave of ended relays the
  // spare buffers and the allocator's free memory go back to the system.
  void sweep() {
    Clock::time_point now = Clock::now();
    std::vector<uint64_t> stale;
    for (auto& [id, r] : relays_) {
      if (r->ab.done == r->ba.done) continue;
      Direction& open = r->ab.done ? r->ba : r->ab;
      if (now - open.lastByte >= r->halfClosedIdle) stale.push_back(id);
    }
    for (uint64_t id : stale) {
      Relay& r = *relays_[id];
      finish(r.ab.done ? r.ba : r.ab);
      end(id);
    }
    if (endedSinceTrim_ >= kTrimAfterEnded || (endedSinceTrim_ > 0 && relays_.empty())) {
      spare_.clear();
      releaseFreeMemory();
      endedSinceTrim_ = 0;
    }
  }

  Buffer takeBuffer() {
    if (spare_.empty()) return Buffer(new uint8_t[kRelayBuffer]);
    Buffer b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

  void giveBuffer(Buffer b) {
    if (b && spare_.size() < kSpareBuffers) spare_.push_back(std::move(b));
  }

  std::unique_ptr<Poller> poller_;
  Task thread_;
  std::mutex inMu_;
  std::vector<std::unique_ptr<Relay>> incoming_;
  // Everything below belongs to the loop's thread.
  std::unordered_map<uint64_t, std::unique_ptr<Relay>> relays_;
  uint64_t nextId_ = kAdoptToken + 1;
  std::vector<Buffer> spare_;
  size_t endedSinceTrim_ = 0;
};

// The relay threads of the process, started on first use and never stopped: relays outlive
// whatever started them.
class RelayLoops {
 public:
  static RelayLoops& get() {
    static RelayLoops* loops = new RelayLoops();
    return *loops;
  }

  // A loop to run the next relay on; none when no relay thread could be started.
  RelayLoop* pick() {
    if (loops_.empty()) return nullptr;
    return loops_[next_++ % loops_.size()].get();
  }

 private:
  RelayLoops() {
    size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxRelayThreads);
    for (size_t i = 0; i < n; i++) {
      if (auto loop = RelayLoop::start()) loops_.push_back(std::move(loop));
    }
  }

  std::vector<std::unique_ptr<RelayLoop>> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace

void relay(std::shared_ptr<Conn> a, std::string early, std::shared_ptr<Conn> b, Clock::duration halfClosedIdle) {
  RelayLoop* loop = a->supportsWatch() && b->supportsWatch() ? RelayLoops::get().pick() : nullptr;
  if (loop == nullptr) {
    relayOnThreads(std::move(a), std::move(early), std::move(b), halfClosedIdle);
    return;
  }
  auto r = std::make_unique<Relay>();
  Clock::time_point now = Clock::now();
  r->a.conn = std::move(a);
  r->b.conn = std::move(b);
  r->ab = Direction{&r->a, &r->b, nullptr, 0, 0, false, now};
  r->ba = Direction{&r->b, &r->a, nullptr, 0, 0, false, now};
  if (!early.empty()) {
    r->ab.buf = Buffer(new uint8_t[std::max(early.size(), kRelayBuffer)]);
    std::memcpy(r->ab.buf.get(), early.data(), early.size());
    r->ab.len = early.size();
  }
  r->halfClosedIdle = halfClosedIdle;
  relaysRunning++;
  loop->adopt(std::move(r));
}

void startRelayThreads() { (void)RelayLoops::get(); }

size_t relaysOnEvents() { return relaysRunning.load(); }

}  // namespace tavrin
