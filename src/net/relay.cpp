// The relay on readiness events: a few threads, each waiting on a poller for the connections
// of its relays and moving bytes until every call would block. An idle relay holds no thread
// and no buffer, only its record and its two connections. Between two host sockets the bytes
// move inside the kernel, through a pipe, while the thread has one to spare.
#include "net/relay.h"

#include <signal.h>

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
#include "net/splice_pipe.h"
#include "net/task.h"
#include "net/tcp.h"
#include "util/descriptors.h"
#include "util/memory.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr size_t kRelayBuffer = 64 * 1024;
// Calls and bytes one direction may make and move in a turn before the other relays of its
// thread get theirs.
constexpr int kTurnBudget = 16;
constexpr size_t kTurnBytes = kTurnBudget * kRelayBuffer;
// Free buffers a thread keeps for its next busy relays.
constexpr size_t kSpareBuffers = 8;
// Pipes a thread may hold, busy or spare: each costs two descriptors, so they are few, and a
// direction that finds none copies through a buffer instead.
constexpr size_t kMaxPipes = 16;
constexpr size_t kSparePipes = 8;
// Descriptors a new pipe must leave free of the process's limit: more than the proxies keep for
// the daemon's own work, so that pipes never eat into it.
constexpr size_t kPipeDescriptorMargin = 512;
constexpr auto kSweepEvery = 1s;
// Relays ended since the last return of free memory that make the next one worth its cost.
constexpr size_t kTrimAfterEnded = 64;
constexpr size_t kMaxRelayThreads = 4;
constexpr size_t kRelayThreadStack = 256 * 1024;
constexpr uint64_t kAdoptToken = 0;

using Buffer = std::unique_ptr<uint8_t[]>;
using Pipe = std::unique_ptr<SplicePipe>;

// One connection of a relay, with what its last calls and reports said: a call that would
// block clears its flag, a report sets it again, so a side waiting on the other costs no
// calls. A relay's token is its id times two plus the side.
struct Side {
  std::shared_ptr<Conn> conn;
  int socket = -1;  // the host socket behind conn, or -1
  bool readable = true;
  bool writable = true;
};

struct Direction {
  Side* src = nullptr;
  Side* dst = nullptr;
  Buffer buf;  // held only while bytes wait in it or a read is under way
  size_t off = 0, len = 0;
  Pipe pipe;   // the same, for a direction between two host sockets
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
    // A splice into a socket whose peer has gone raises SIGPIPE (splice has no MSG_NOSIGNAL);
    // blocked here, it cannot end a process that has not set the signal aside.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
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
        if (sweep() && relays_.empty()) {
          // The wave is over: the lists sized for it go too.
          std::vector<uint64_t>().swap(due);
          std::vector<uint64_t>().swap(again);  // ids of relays that have all ended
          std::vector<Readiness>().swap(ready);
        }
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
    size_t taken = 0;
    for (int turn = 0; !d.done; turn++) {
      if (turn == kTurnBudget || taken >= kTurnBytes) return true;
      if (d.pipe && d.pipe->held() > 0) {
        if (!d.dst->writable) return false;
        if (!moved(d, d.dst, d.pipe->drainTo(d.dst->socket))) return false;
        continue;
      }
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
      if (d.src->socket >= 0 && d.dst->socket >= 0 && (d.pipe || (d.pipe = takePipe()))) {
        auto n = d.pipe->fillFrom(d.src->socket);
        if (n && *n == 0) {
          finish(d);
          return false;
        }
        if (!moved(d, d.src, n)) return false;
        taken += *n;
        continue;
      }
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
      taken += *n;
      d.lastByte = Clock::now();
    }
    return false;
  }

  // After a splice on side's socket: true when bytes moved; a call that would block clears the
  // side's flag and gives an empty pipe back, a failure ends the direction.
  bool moved(Direction& d, Side* side, const Result<size_t>& n) {
    if (n) {
      d.lastByte = Clock::now();
      return true;
    }
    if (!n.error().is(ErrKind::WouldBlock)) {
      finish(d);
    } else {
      (side == d.src ? side->readable : side->writable) = false;
      if (d.pipe->held() == 0) givePipe(std::move(d.pipe));
    }
    return false;
  }

  void finish(Direction& d) {
    d.done = true;
    giveBuffer(std::move(d.buf));
    d.off = d.len = 0;
    givePipe(std::move(d.pipe));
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
  // spare buffers and pipes, the tables' room for the relays that have gone and the allocator's
  // free memory go back to the system. True when memory went back.
  bool sweep() {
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
    if (endedSinceTrim_ < kTrimAfterEnded && (endedSinceTrim_ == 0 || !relays_.empty())) return false;
    std::vector<Buffer>().swap(spare_);
    pipesHeld_ -= sparePipes_.size();
    std::vector<Pipe>().swap(sparePipes_);
    if (relays_.empty()) {
      decltype(relays_)().swap(relays_);
      std::lock_guard lk(inMu_);
      if (incoming_.empty()) decltype(incoming_)().swap(incoming_);
    } else {
      relays_.rehash(0);  // as few buckets as the relays left need
    }
    releaseFreeMemory();
    endedSinceTrim_ = 0;
    return true;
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

  // None when the thread holds its share of pipes or descriptors run short.
  Pipe takePipe() {
    if (!sparePipes_.empty()) {
      Pipe p = std::move(sparePipes_.back());
      sparePipes_.pop_back();
      return p;
    }
    if (pipesHeld_ >= kMaxPipes) return nullptr;
    if (tcpConnectionsOpen() + 2 * splicePipesOpen() + kPipeDescriptorMargin >= descriptorLimit()) return nullptr;
    Pipe p = SplicePipe::open();
    if (p) pipesHeld_++;
    return p;
  }

  // A pipe that still holds bytes of an ended direction is closed with them.
  void givePipe(Pipe p) {
    if (!p) return;
    if (p->held() == 0 && sparePipes_.size() < kSparePipes) {
      sparePipes_.push_back(std::move(p));
    } else {
      pipesHeld_--;
    }
  }

  std::unique_ptr<Poller> poller_;
  Task thread_;
  std::mutex inMu_;
  std::vector<std::unique_ptr<Relay>> incoming_;
  // Everything below belongs to the loop's thread.
  std::unordered_map<uint64_t, std::unique_ptr<Relay>> relays_;
  uint64_t nextId_ = kAdoptToken + 1;
  std::vector<Buffer> spare_;
  std::vector<Pipe> sparePipes_;
  size_t pipesHeld_ = 0;  // busy and spare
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
  r->a.socket = a->hostSocket();
  r->b.socket = b->hostSocket();
  r->a.conn = std::move(a);
  r->b.conn = std::move(b);
  r->ab = Direction{&r->a, &r->b, nullptr, 0, 0, nullptr, false, now};
  r->ba = Direction{&r->b, &r->a, nullptr, 0, 0, nullptr, false, now};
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
