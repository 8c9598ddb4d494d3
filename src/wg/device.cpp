#include "wg/device.h"

#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#ifdef __APPLE__
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "util/memory.h"
#include "util/mutex.h"
#include "util/thread.h"
#include "wg/batch_workers.h"
#include "wg/core.h"
#include "wg/handshake_queue.h"
#include "wg/uapi.h"
#include "wg/uapi_socket.h"

namespace tavrin::wg {
namespace {

constexpr size_t kOffset = kDataHeaderLen;  // head-room for the data header, >= Tun::kMinOffset
constexpr size_t kBufSize = kOffset + 65535 + kDataOverhead;
// Buffers lie this far apart: 2 KiB more than 64 KiB, so that the first few KiB of each, where
// a segment of a full-size frame goes, fall on other cache sets than the buffers next to it.
// At a stride of just above 64 KiB a batch's packets all compete for the same few sets.
constexpr size_t kBufStride = 65536 + 2048;
static_assert(kBufStride >= kBufSize);
constexpr int64_t kTimerGranularity = 100 * kMillisecond;
// The batched UDP path keeps its message headers and vectors on the stack (a few hundred KiB).
constexpr size_t kPacketThreadStack = 1 << 20;
// The handshake worker keeps a batch of queued messages on the heap; its frames are small.
constexpr size_t kHandshakeThreadStack = 512 * 1024;
// Queued handshake messages the worker takes at a time; their cookie replies go out together.
constexpr size_t kHandshakeBatch = 64;

#if defined(__linux__)
// How much nicer than the packet threads the handshake worker runs: a tenth of a packet
// thread's share of a contested core, still far more than real handshakes need.
constexpr int kHandshakeNice = 10;
constexpr int kNicest = 19;
#endif

// The handshake worker gives way to the packet threads when they compete for a core: under a
// flood its queue then fills and the receive loops drop what arrives, instead of the flood's
// MAC work taking the core from the tunnel's data. On an idle core it runs at once all the same.
void yieldToPacketThreads() {
#if defined(__linux__)
  // Relative to where the thread starts: a daemon started with nice 10 keeps the difference.
  const auto tid = id_t(syscall(SYS_gettid));
  errno = 0;
  int now = getpriority(PRIO_PROCESS, tid);
  if (errno != 0) now = 0;
  (void)setpriority(PRIO_PROCESS, tid, std::min(kNicest, now + kHandshakeNice));
#elif defined(__APPLE__)
  (void)pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
#endif
}

CoreOptions deviceCoreOptions(BatchWorkers& workers) {
  CoreOptions o;
  o.limitCookieReplies = true;
  o.workers = &workers;
  return o;
}

static_assert(kOffset >= Tun::kMinOffset);

// Datagrams the core made on its own, copied and sent together after the call.
class SendOutbox final : public Outbox {
 public:
  void send(const IPPort& to, std::span<const uint8_t> d) override {
    if (n_ == bufs_.size()) bufs_.emplace_back();
    bufs_[n_].assign(d.begin(), d.end());
    eps_.resize(bufs_.size());
    eps_[n_++] = to;
  }
  void flush(UdpTransport* udp) {
    if (n_ == 0) return;
    std::vector<UdpMessage> msgs(n_);
    for (size_t i = 0; i < n_; i++) msgs[i] = {bufs_[i].data(), bufs_[i].size(), eps_[i]};
    // Datagrams the socket refuses are lost like any other on the way: the protocol
    // retransmits handshakes and the tunnel's own traffic carries its own recovery.
    if (udp) (void)udp->send(msgs);
    n_ = 0;
  }

 private:
  std::vector<std::vector<uint8_t>> bufs_;
  std::vector<IPPort> eps_;
  size_t n_ = 0;
};

// Fixed buffers of one packet loop, allocated once.
// Left uninitialised on purpose: pages nobody writes never become resident.
struct Buffers {
  explicit Buffers(size_t n) : storage(new uint8_t[n * kBufStride]), bytes(n * kBufStride), spans(n), sizes(n) {
    for (size_t i = 0; i < n; i++) spans[i] = {storage.get() + i * kBufStride, kBufSize};
  }
  std::unique_ptr<uint8_t[]> storage;
  size_t bytes;
  std::vector<std::span<uint8_t>> spans;
  std::vector<size_t> sizes;
};

}  // namespace

Logger prefixLogger(std::string prefix) {
  return [prefix = std::move(prefix)](std::string_view line) {
    std::string s = prefix;
    s += line;
    s += '\n';
    fwrite(s.data(), 1, s.size(), stdout);
    fflush(stdout);
  };
}

struct Device::Impl {
  Logger log;
  BatchWorkers workers{defaultBatchHelpers()};  // before the core, which uses them
  Core core{systemClock(), deviceCoreOptions(workers)};
  HandshakeQueue handshakes{systemClock()};
  Mutex shedMu;                   // orders the switches of the initiation shedding
  std::atomic<bool> shedding{false};
  int64_t shedSince TAVRIN_GUARDED_BY(shedMu) = 0;  // when the queue was last seen half full
  std::unique_ptr<Tun> tun;
  std::unique_ptr<UdpTransport> udp;

  // Serialises the operations below; never taken by the packet threads.
  Mutex mu TAVRIN_ACQUIRED_BEFORE(timerMu);
  uint16_t listenPort TAVRIN_GUARDED_BY(mu) = 0;
  uint32_t fwmark TAVRIN_GUARDED_BY(mu) = 0;
  bool up TAVRIN_GUARDED_BY(mu) = false;
  bool closed TAVRIN_GUARDED_BY(mu) = false;
  std::unique_ptr<UapiServer> uapi TAVRIN_GUARDED_BY(mu);

  std::atomic<bool> stopping{false};
  Task tunThread, timerThread, handshakeThread;
  std::vector<std::unique_ptr<Task>> udpThreads;
  Mutex timerMu;  // what the timer thread waits with; guards no field
  CondVar timerCv;

  void logError(const std::string& line) {
    if (log) log(line);
  }

  // ---- packet loops ----
  void tunLoop() {
    // Room for two super-packets cut into segments.
    constexpr size_t kTunBatch = 128;
    Buffers b(kTunBatch);
    std::vector<TxPacket> tx(kTunBatch);
    std::vector<UdpMessage> out(kTunBatch);
    SendOutbox box;
    bool dirty = false;  // buffers written since their pages last went back
    while (!stopping) {
      auto n = tun->read(b.spans, b.sizes, kOffset, dirty ? kIdleReleaseMs : Tun::kWaitForever);
      if (!n) {
        if (!stopping) logError("reading from the TUN device failed: " + n.error().message());
        break;
      }
      if (*n == 0) {
        // Quiet: the pages a burst touched go back until traffic comes again.
        if (dirty) releasePages(b.storage.get(), b.bytes);
        dirty = false;
        continue;
      }
      dirty = true;
      for (size_t i = 0; i < *n; i++) tx[i] = {b.spans[i].data(), b.sizes[i], kBufSize, {}, false};
      core.seal({tx.data(), *n}, box);
      size_t m = 0;
      for (size_t i = 0; i < *n; i++)
        if (tx[i].send) out[m++] = {tx[i].buf, tx[i].len, tx[i].to};
      box.flush(udp.get());
      if (m) (void)udp->send({out.data(), m});  // lost datagrams, as above
    }
  }

  void udpLoop(size_t which) {
    // One receive can bring runs of datagrams joined by the kernel: room for many.
    constexpr size_t kMsgs = 2048;
    // Sized when the first datagram is ready: a device that stays idle, or a family without
    // a socket, keeps none of this resident (a few hundred KiB per loop).
    std::vector<UdpMessage> msgs;
    std::vector<RxPacket> rx;
    std::vector<std::span<uint8_t>> writes;
    std::vector<IncomingHandshake> hs;
    SendOutbox box;
    for (;;) {
      auto n = udp->receive(which, msgs);
      if (!n) return;  // closed: device going down or sockets being rebound
      if (msgs.empty()) {
        msgs.resize(kMsgs);
        rx.resize(kMsgs);
        writes.resize(kMsgs);
        hs.resize(kMsgs);
        continue;
      }
      if (*n == 0) {
        // Quiet: the batch goes back with the transport's buffers, and is sized again when
        // datagrams come.
        msgs = {};
        rx = {};
        writes = {};
        hs = {};
        box = {};
        releaseFreeMemory();
        continue;
      }
      // Handshake messages wait for the handshake worker; data never waits behind them.
      size_t nrx = 0, nhs = 0;
      for (size_t i = 0; i < *n; i++) {
        if (isHandshakeMessage(msgs[i].buf, msgs[i].len))
          hs[nhs++] = {{msgs[i].buf, msgs[i].len}, msgs[i].ep};
        else
          rx[nrx++] = {msgs[i].buf, msgs[i].len, msgs[i].ep, false};
      }
      if (handshakes.push({hs.data(), nhs}) > handshakes.capacity() / 2) shedInitiations(true);
      if (nrx == 0) continue;
      core.open({rx.data(), nrx}, box);
      size_t m = 0;
      for (size_t i = 0; i < nrx; i++)
        if (rx[i].deliver) writes[m++] = {rx[i].buf, kOffset + rx[i].len};
      box.flush(udp.get());
      if (m) {
        if (auto err = tun->write({writes.data(), m}, kOffset); err && !stopping)
          logError("writing to the TUN device failed: " + err.message());
      }
    }
  }

  void handshakeLoop() {
    yieldToPacketThreads();
    std::vector<QueuedHandshake> batch(kHandshakeBatch);
    SendOutbox box;
    for (;;) {
      bool busy = false;
      size_t n = handshakes.pop(batch, busy);
      if (n == 0) return;  // closed: device going down
      for (size_t i = 0; i < n; i++) core.handshake(batch[i].bytes(), batch[i].from, box, busy);
      box.flush(udp.get());
      if (shedding && handshakes.size() < handshakes.capacity() / 8) shedInitiations(false);
    }
  }

  // A flood that fills half the handshake queue has the kernel shed most initiations for at
  // least a second (udp.h): otherwise they fill the sockets' receive buffers first, and data
  // is lost with them. The shedding ends once the queue is short again.
  void shedInitiations(bool on) {
    MutexLock lk(shedMu);
    int64_t now = systemClock().now();
    if (on == shedding.load()) {
      if (on) shedSince = now;
      return;
    }
    if (!on && now - shedSince < kSecond) return;
    shedding = on;
    shedSince = now;
    udp->shedInitiations(on);
  }

  void timerLoop() {
    SendOutbox box;
    Clock& clock = systemClock();
    UniqueLock lk(timerMu);
    while (!stopping) {
      int64_t now = clock.now();
      int64_t wait = std::min(core.nextDeadline() - now, kTimerGranularity);
      if (wait > 0) timerCv.wait_for(lk, std::chrono::nanoseconds(wait));
      if (stopping) break;
      lk.unlock();
      core.tick(box);
      box.flush(udp.get());
      lk.lock();
    }
  }

  Error startUdpThreads() {
    for (size_t i = 0; i < udp->receivers(); i++) {
      auto t = std::make_unique<Task>();
      if (auto err = t->start([this, i] { udpLoop(i); }, kPacketThreadStack)) return err;
      udpThreads.push_back(std::move(t));
    }
    return {};
  }
  // Stops every thread of the device; closing the TUN device wakes its reader.
  void stopThreads() TAVRIN_REQUIRES(mu) {
    stopping = true;
    tun->close();
    {
      MutexLock tl(timerMu);
      timerCv.notify_all();
    }
    if (!up) return;
    // The receive loops feed the handshake queue, so they stop first.
    stopUdpThreads();
    handshakes.close();
    handshakeThread.join();
    tunThread.join();
    timerThread.join();
    up = false;
  }
  void stopUdpThreads() {
    udp->close();
    for (auto& t : udpThreads) t->join();
    udpThreads.clear();
  }

  // Moves the sockets to port; on failure the old port is taken back.
  int reopen(uint16_t port, std::string* message) TAVRIN_REQUIRES(mu) {
    stopUdpThreads();
    auto r = udp->open(port);
    int err = 0;
    if (!r) {
      err = r.error().is(ErrKind::AddressInUse) ? EADDRINUSE : EIO;
      if (message) *message = "cannot listen on UDP port " + std::to_string(port) + ": " + r.error().message();
      r = udp->open(listenPort);
      if (!r) {
        logError("cannot reopen UDP port " + std::to_string(listenPort) + ": " + r.error().message());
        return err;
      }
    }
    listenPort = *r;
    if (fwmark) (void)udp->setMark(fwmark);  // best effort, as when the mark was first set
    if (auto started = startUdpThreads()) {
      if (message) *message = started.message();
      return EIO;
    }
    return err;
  }

  int set(std::string_view text, std::string* message) {
    ConfigChange change;
    UapiError perr;
    if (!parseSet(text, change, perr)) {
      if (message) *message = perr.message;
      return perr.errnum;
    }
    MutexLock lk(mu);
    if (closed) {
      if (message) *message = "the device is closed";
      return EIO;
    }
    // The port is the one part that can fail, so it goes first.
    if (change.listenPort && *change.listenPort != listenPort) {
      if (up) {
        if (int err = reopen(*change.listenPort, message)) return err;
      } else {
        listenPort = *change.listenPort;
      }
    }
    if (change.fwmark) {
      fwmark = *change.fwmark;
      // The mark only steers the device's own datagrams around routing rules that use it; a
      // system that refuses it leaves them routed as any other socket's.
      if (up) (void)udp->setMark(fwmark);
    }
    SendOutbox box;
    core.apply(change, box);
    box.flush(up ? udp.get() : nullptr);
    timerCv.notify_all();
    return 0;
  }

  std::string handleUapi(std::string_view req) {
    size_t nl = req.find('\n');
    std::string_view op = req.substr(0, nl);
    std::string_view body = nl == std::string_view::npos ? std::string_view() : req.substr(nl + 1);
    if (op == "get=1") {
      MutexLock lk(mu);
      std::string reply = formatGet(core.status(), listenPort, fwmark);
      reply += "errno=0\n\n";  // within the room formatGet left, so the text is not moved
      return reply;
    }
    if (op == "set=1") {
      std::string msg;
      int err = set(body, &msg);
      if (err) logError("configuration refused: " + msg);
      return "errno=" + std::to_string(err) + "\n\n";
    }
    return "errno=" + std::to_string(EINVAL) + "\n\n";
  }
};

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Device::~Device() { close(); }

Result<std::unique_ptr<Device>> Device::create(std::unique_ptr<Tun> tun,
                                               std::unique_ptr<UdpTransport> udp, Logger log) {
  if (!tun) return Error("no TUN device");
  if (!udp) udp = createUdpTransport();
  auto impl = std::make_unique<Impl>();
  impl->tun = std::move(tun);
  impl->udp = std::move(udp);
  impl->log = std::move(log);
  return std::unique_ptr<Device>(new Device(std::move(impl)));
}

Error Device::set(std::string_view config) {
  std::string msg;
  // The errno the UAPI answers with says what kind of failure it was (EADDRINUSE for a listen
  // port another socket holds).
  if (int err = setWithErrno(config, &msg)) return Error(msg, kindOfErrno(err));
  return {};
}

int Device::setWithErrno(std::string_view config, std::string* message) {
  return impl_->set(config, message);
}

Result<std::string> Device::get() {
  Impl& d = *impl_;
  MutexLock lk(d.mu);
  if (d.closed) return Error("the device is closed");
  return formatGet(d.core.status(), d.listenPort, d.fwmark);
}

Result<std::string> Device::peers() {
  Impl& d = *impl_;
  MutexLock lk(d.mu);
  if (d.closed) return Error("the device is closed");
  return formatPeers(d.core.status(KeyMaterial::Omit));
}

Error Device::up() {
  Impl& d = *impl_;
  MutexLock lk(d.mu);
  if (d.closed) return Error("the device is closed");
  if (d.up) return {};
  auto port = d.udp->open(d.listenPort);
  if (!port) return port.error().wrap("cannot listen on UDP port " + std::to_string(d.listenPort));
  d.listenPort = *port;
  if (d.fwmark) (void)d.udp->setMark(d.fwmark);  // best effort, see the fwmark change
  if (auto mtu = d.tun->mtu()) d.core.setMtu(size_t(*mtu));
  d.up = true;
  d.stopping = false;
  Error started = d.tunThread.start([&d] { d.tunLoop(); }, kPacketThreadStack);
  if (!started) started = d.timerThread.start([&d] { d.timerLoop(); }, kPacketThreadStack);
  if (!started)
    started = d.handshakeThread.start([&d] { d.handshakeLoop(); }, kHandshakeThreadStack);
  if (!started) started = d.startUdpThreads();
  if (started) {
    // Stop what did start; the interface is closed with it, so the device is done.
    d.closed = true;
    d.stopThreads();
    return started.wrap("cannot start the device's threads");
  }
  SendOutbox box;
  d.core.setUp(true, box);
  box.flush(d.udp.get());
  return {};
}

void Device::close() {
  Impl& d = *impl_;
  // The socket's thread takes mu to answer, so it is stopped without mu held.
  std::unique_ptr<UapiServer> server;
  {
    MutexLock lk(d.mu);
    server = std::move(d.uapi);
  }
  server.reset();
  MutexLock lk(d.mu);
  if (d.closed) return;
  d.closed = true;
  SendOutbox discard;
  d.core.setUp(false, discard);
  d.stopThreads();
  d.udp->close();
  d.tun.reset();  // the interface goes away with its descriptor
}

Error Device::rebind() {
  Impl& d = *impl_;
  MutexLock lk(d.mu);
  if (d.closed) return Error("the device is closed");
  if (!d.up) return {};
  std::string msg;
  if (d.reopen(d.listenPort, &msg)) return Error(msg);
  return {};
}

Error Device::serveUapi(std::string_view interfaceName, std::string_view dir) {
  Impl& d = *impl_;
  MutexLock lk(d.mu);
  if (d.closed) return Error("the device is closed");
  if (d.uapi) return Error("the configuration socket is already served");
  if (interfaceName.empty() || interfaceName.find('/') != std::string_view::npos)
    return Error("bad interface name for the configuration socket");
  auto server = UapiServer::start(std::string(dir) + "/" + std::string(interfaceName) + ".sock",
                                  [&d](std::string_view req) { return d.handleUapi(req); });
  if (!server) return server.error();
  d.uapi = std::move(*server);
  return {};
}

}  // namespace tavrin::wg
