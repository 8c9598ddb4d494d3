// TCP over the stack: connections and listeners on lwIP's raw API, behind Conn and Listener.
//
// Every field below and every lwIP call is guarded by the core lock (marked TAVRIN_GUARDED_BY,
// and the functions that run under it TAVRIN_REQUIRES, lwIP's callbacks among them, which lwIP
// calls from whichever thread holds it). lwIP's callbacks only
// record what happened and wake the waiting thread; blocking calls wait on a condition of
// their own connection, so a read, a write and a close of one connection may run on three
// threads at once. Data is acknowledged to the peer (tcp_recved) only once the application
// has read it, so a reader that stops closes the window instead of growing our memory.
//
// Receive windows grow with use: a connection starts with kFirstWindow, and each time its
// reader has taken as much as the whole window while keeping up (nothing left unread), the
// window doubles, up to lwIP's TCP_WND (12 MiB). A long fast path then gets the window it needs
// within a few round trips, while a connection whose reader is slow or idle can never make us
// hold more than it has shown it can take.
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "net/poller.h"
#include "netstack/netstack.h"
#include "netstack/stack.h"

namespace tavrin::netstack {
namespace {

constexpr uint8_t kExtArg = 0;
constexpr uint8_t kPortArg = 1;
constexpr uint8_t kBacklog = 128;
// A blocked writer waits until this much room is free (or what it has left to write), so it
// is woken once per batch of acknowledgements rather than once per segment.
constexpr size_t kWriteChunk = 32 * 1024;
// The receive window a connection starts with (lwIP's own start is TCP_WND).
constexpr uint32_t kFirstWindow = 256 * 1024;

Error timeoutError() { return Error("i/o timeout", ErrKind::Timeout); }
Error closedConnError() { return Error("use of closed network connection", ErrKind::Closed); }

IP ipOf(const ip_addr_t& a) { return IP::fromBytes(reinterpret_cast<const uint8_t*>(&a.addr), 4); }

// Waits until stop() holds or the deadline passes. The deadline is read again after every
// wake-up: another thread may move it while we wait. stop runs with the core lock held (mark
// the lambda TAVRIN_REQUIRES(coreMutex()) when it reads guarded fields).
template <class Pred>
void waitUntil(CondVar& cv, CoreLock& lk, const Deadline& d, Pred stop) TAVRIN_REQUIRES(coreMutex()) {
  while (!stop() && Clock::now() < d) {
    if (d == kNoDeadline) {
      cv.wait(lk);
    } else {
      cv.wait_until(lk, Deadline(d));
    }
  }
  // The waiter goes on to call lwIP, perhaps after the timers found everything idle.
  noteStackActivity();
}

// itf, local and remote are set before the state is shared and never change after.
struct ConnState {
  std::shared_ptr<Iface> itf;
  struct tcp_pcb* pcb TAVRIN_GUARDED_BY(coreMutex()) = nullptr;  // null once lwIP let go of it or we handed it back
  // Received, not yet read; rxOff bytes of the first are read.
  std::deque<struct pbuf*> rx TAVRIN_GUARDED_BY(coreMutex());
  size_t rxOff TAVRIN_GUARDED_BY(coreMutex()) = 0;
  // Receive window: what lwIP may offer plus what lies unread; and what was read since it
  // last grew (up to the window: enough to decide). In what was padding.
  uint32_t window TAVRIN_GUARDED_BY(coreMutex()) = TCP_WND;
  uint32_t readSinceGrowth TAVRIN_GUARDED_BY(coreMutex()) = 0;
  Error err TAVRIN_GUARDED_BY(coreMutex());  // why the connection broke
  bool rxEof TAVRIN_GUARDED_BY(coreMutex()) = false;
  bool connected TAVRIN_GUARDED_BY(coreMutex()) = false;
  bool closed TAVRIN_GUARDED_BY(coreMutex()) = false;
  bool wrClosed TAVRIN_GUARDED_BY(coreMutex()) = false;
  bool canceled TAVRIN_GUARDED_BY(coreMutex()) = false;
  bool readWaiting TAVRIN_GUARDED_BY(coreMutex()) = false;
  size_t writeWant TAVRIN_GUARDED_BY(coreMutex()) = 0;  // bytes a blocked writer waits to have room for
  Deadline readDl TAVRIN_GUARDED_BY(coreMutex()) = kNoDeadline;
  Deadline writeDl TAVRIN_GUARDED_BY(coreMutex()) = kNoDeadline;
  CondVar rcv;  // readers
  CondVar snd;  // writers and the dialer
  // Told about every change while the connection is watched.
  Poller* watcher TAVRIN_GUARDED_BY(coreMutex()) = nullptr;
  uint64_t token TAVRIN_GUARDED_BY(coreMutex()) = 0;
  Addr local, remote;
};

// Posting only takes the poller's own lock, which is never held while taking ours.
void tellWatcher(ConnState& cs) TAVRIN_REQUIRES(coreMutex()) {
  if (cs.watcher != nullptr) cs.watcher->post(cs.token);
}

// Holds the window of a connection that has just been established (nothing received yet) to
// kFirstWindow. Without window scaling lwIP offers 64 KiB at most, and that stays.
void startWindow(ConnState& cs, struct tcp_pcb* pcb) TAVRIN_REQUIRES(coreMutex()) {
  if ((pcb->flags & TF_WND_SCALE) == 0 || pcb->rcv_wnd <= kFirstWindow) {
    cs.window = pcb->rcv_wnd;
    return;
  }
  // Nothing beyond 64 KiB has been announced yet (the window in a SYN is not scaled), though
  // lwIP already counts its full window as announced after a SYN-ACK: both come down.
  pcb->rcv_wnd = kFirstWindow;
  pcb->rcv_ann_wnd = std::min<tcpwnd_size_t>(pcb->rcv_ann_wnd, kFirstWindow);
  if (TCP_SEQ_GT(pcb->rcv_ann_right_edge, pcb->rcv_nxt + kFirstWindow)) {
    pcb->rcv_ann_right_edge = pcb->rcv_nxt + kFirstWindow;
  }
  cs.window = kFirstWindow;
}

// Gives the peer back n bytes of window (they were read, or the window grew).
void openWindow(struct tcp_pcb* pcb, size_t n) {
  for (size_t left = n; left > 0;) {
    auto step = uint16_t(std::min<size_t>(left, 0xffff));
    tcp_recved(pcb, step);
    left -= step;
  }
}

bool roomFor(struct tcp_pcb* pcb, size_t want) {
  size_t need = std::min(want, kWriteChunk);
  // snd_buf itself: tcp_sndbuf() clips it to 16 bits.
  return pcb->snd_buf >= need && size_t(tcp_sndqueuelen(pcb)) + need / TCP_MSS + 4 <= TCP_SND_QUEUELEN;
}

err_t onRecv(void* arg, struct tcp_pcb*, struct pbuf* p, err_t) TAVRIN_REQUIRES(coreMutex()) {
  auto* cs = static_cast<ConnState*>(arg);
  if (p == nullptr) {
    cs->rxEof = true;
  } else {
    cs->rx.push_back(p);
  }
  if (cs->readWaiting) cs->rcv.notify_all();
  tellWatcher(*cs);
  return ERR_OK;
}

err_t onSent(void* arg, struct tcp_pcb* pcb, u16_t) TAVRIN_REQUIRES(coreMutex()) {
  auto* cs = static_cast<ConnState*>(arg);
  if (cs->writeWant > 0 && roomFor(pcb, cs->writeWant)) {
    cs->snd.notify_all();
    tellWatcher(*cs);
  }
  return ERR_OK;
}

err_t onConnected(void* arg, struct tcp_pcb* pcb, err_t) TAVRIN_REQUIRES(coreMutex()) {
  auto* cs = static_cast<ConnState*>(arg);
  startWindow(*cs, pcb);
  cs->connected = true;
  cs->snd.notify_all();
  return ERR_OK;
}

// The pcb is gone already when lwIP reports an error.
void onErr(void* arg, err_t err) TAVRIN_REQUIRES(coreMutex()) {
  auto* cs = static_cast<ConnState*>(arg);
  cs->pcb = nullptr;
  switch (err) {
    case ERR_CLSD:  // both sides closed in order
      break;
    case ERR_RST:
      cs->err = Error(cs->connected ? "connection reset by peer" : "connection refused");
      break;
    case ERR_ABRT:
      cs->err = !cs->itf->up ? closedNetError() : Error("connection timed out");
      break;
    default:
      cs->err = Error("connection failed (lwIP error " + std::to_string(int(err)) + ")");
  }
  cs->rcv.notify_all();
  cs->snd.notify_all();
  tellWatcher(*cs);
}

void onPcbFreed(u8_t, void* data) TAVRIN_REQUIRES(coreMutex()) {
  if (data != nullptr) static_cast<ConnState*>(data)->pcb = nullptr;
  noteConnectionFreed();
}

const struct tcp_ext_arg_callbacks kExtCallbacks = {onPcbFreed, nullptr};

// A local port of the interface's chooser in use by one pcb; it goes back when lwIP frees the
// pcb, whenever that is (after TIME-WAIT, on an abort), which interfaces outlive: taking one
// down aborts all of its pcbs.
struct PortLease {
  Iface* itf;
  uint16_t port;
};

void onPortFreed(u8_t, void* data) TAVRIN_REQUIRES(coreMutex()) {
  auto* lease = static_cast<PortLease*>(data);
  lease->itf->ports.release(lease->port);
  delete lease;
}

const struct tcp_ext_arg_callbacks kPortCallbacks = {onPortFreed, nullptr};

// The pcb takes over one hold of its local port, one of the chooser's range, until it is freed.
void leasePort(struct tcp_pcb* pcb, Iface& itf) TAVRIN_REQUIRES(coreMutex()) {
  tcp_ext_arg_set_callbacks(pcb, kPortArg, &kPortCallbacks);
  tcp_ext_arg_set(pcb, kPortArg, new PortLease{&itf, pcb->local_port});
}

// Listeners place their ports through lwIP; a dial must not pick a port one listens on.
bool listenerOn(uint16_t port) TAVRIN_REQUIRES(coreMutex()) {
  for (struct tcp_pcb_listen* l = tcp_listen_pcbs.listen_pcbs; l != nullptr; l = l->next)
    if (l->local_port == port) return true;
  return false;
}

void attach(ConnState& cs, struct tcp_pcb* pcb) TAVRIN_REQUIRES(coreMutex()) {
  cs.pcb = pcb;
  tcp_arg(pcb, &cs);
  tcp_recv(pcb, onRecv);
  tcp_sent(pcb, onSent);
  tcp_err(pcb, onErr);
  tcp_ext_arg_set_callbacks(pcb, kExtArg, &kExtCallbacks);
  tcp_ext_arg_set(pcb, kExtArg, &cs);
  tcp_nagle_disable(pcb);
}

// Leaves the pcb to lwIP, which no longer calls us about it.
struct tcp_pcb* detach(ConnState& cs) TAVRIN_REQUIRES(coreMutex()) {
  struct tcp_pcb* pcb = cs.pcb;
  cs.pcb = nullptr;
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
  tcp_ext_arg_set(pcb, kExtArg, nullptr);
  return pcb;
}

// Ends the connection for good: an orderly close when everything received was read, a reset
// otherwise (lwIP decides from the window we have not reopened).
void shutdownState(ConnState& cs) TAVRIN_REQUIRES(coreMutex()) {
  cs.closed = true;
  tellWatcher(cs);
  if (cs.pcb != nullptr) {
    struct tcp_pcb* pcb = detach(cs);
    // lwIP takes a window short of its full size for data left unread. With nothing unread,
    // the part of the window this connection has not earned yet is no such data.
    if (cs.rx.empty() && pcb->rcv_wnd == cs.window) pcb->rcv_wnd = TCP_WND_MAX(pcb);
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  }
  for (struct pbuf* p : cs.rx) pbuf_free(p);
  cs.rx.clear();
  cs.rcv.notify_all();
  cs.snd.notify_all();
}

void dispose(std::unique_ptr<ConnState> cs) {
  if (!cs) return;
  CoreLock lk;
  shutdownState(*cs);
}

// Hands out up to n received bytes and reopens the window by as many. rx not empty.
size_t takeReceived(ConnState& cs, void* buf, size_t n) TAVRIN_REQUIRES(coreMutex()) {
  auto* out = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n && !cs.rx.empty()) {
    struct pbuf* p = cs.rx.front();
    size_t take = std::min(n - got, size_t(p->tot_len) - cs.rxOff);
    pbuf_copy_partial(p, out + got, uint16_t(take), uint16_t(cs.rxOff));
    got += take;
    cs.rxOff += take;
    if (cs.rxOff == p->tot_len) {
      cs.rx.pop_front();
      cs.rxOff = 0;
      pbuf_free(p);
    }
  }
  if (cs.pcb != nullptr) {
    openWindow(cs.pcb, got);
    cs.readSinceGrowth = uint32_t(std::min<uint64_t>(uint64_t(cs.readSinceGrowth) + got, cs.window));
    // (Without window scaling lwIP's window ends at 64 KiB: nothing to grow.)
    if (cs.rx.empty() && cs.readSinceGrowth >= cs.window && cs.window < TCP_WND &&
        (cs.pcb->flags & TF_WND_SCALE) != 0) {
      uint32_t more = std::min<uint32_t>(cs.window, TCP_WND - cs.window);
      openWindow(cs.pcb, more);
      cs.window += more;
      cs.readSinceGrowth = 0;
    }
  }
  return got;
}

class StackConn final : public Conn {
 public:
  explicit StackConn(std::unique_ptr<ConnState> cs) : cs_(std::move(cs)) {}
  ~StackConn() override { dispose(std::move(cs_)); }

  Result<size_t> read(void* buf, size_t n) override {
    CoreLock lk;
    ConnState& cs = *cs_;
    for (;;) {
      if (cs.closed) return opError("read", closedConnError());
      // Before anything received is handed out: bytes waiting must not slip past the deadline.
      if (Clock::now() >= cs.readDl) return opError("read", timeoutError());
      if (!cs.rx.empty()) break;
      if (cs.rxEof) return size_t(0);
      if (cs.err) return opError("read", cs.err);
      if (cs.pcb == nullptr) return size_t(0);
      cs.readWaiting = true;
      waitUntil(cs.rcv, lk, cs.readDl, [&]() TAVRIN_REQUIRES(coreMutex()) {
        return cs.closed || !cs.rx.empty() || cs.rxEof || cs.pcb == nullptr;
      });
      cs.readWaiting = false;
    }
    return takeReceived(cs, buf, n);
  }

  bool supportsWatch() const override { return true; }

  Result<size_t> readNow(void* buf, size_t n) override {
    CoreLock lk;
    ConnState& cs = *cs_;
    if (cs.closed) return opError("read", closedConnError());
    if (cs.rx.empty()) {
      if (cs.rxEof) return size_t(0);
      if (cs.err) return opError("read", cs.err);
      if (cs.pcb == nullptr) return size_t(0);
      return wouldBlock();
    }
    return takeReceived(cs, buf, n);
  }

  Result<size_t> writeNow(const void* buf, size_t n) override {
    CoreLock lk;
    ConnState& cs = *cs_;
    if (cs.closed) return opError("write", closedConnError());
    if (cs.wrClosed) return opError("write", Error("write after the sending side was closed"));
    if (cs.pcb == nullptr) return opError("write", cs.err ? cs.err : Error("broken pipe"));
    if (roomFor(cs.pcb, n)) {
      size_t chunk = std::min<size_t>({n, cs.pcb->snd_buf, 0xffff - 0xffff % TCP_MSS});
      err_t e = tcp_write(cs.pcb, buf, uint16_t(chunk), TCP_WRITE_FLAG_COPY);
      if (e == ERR_OK) {
        cs.writeWant = 0;
        tcp_output(cs.pcb);
        return chunk;
      }
      if (e != ERR_MEM) return opError("write", Error("write failed (lwIP error " + std::to_string(int(e)) + ")"));
    }
    // Full: what is queued goes out, and the acknowledgements that make room report back.
    tcp_output(cs.pcb);
    cs.writeWant = n;
    return wouldBlock();
  }

  Error watch(Poller& poller, uint64_t token) override {
    CoreLock lk;
    if (cs_->watcher != nullptr) return Error("the connection is watched already");
    cs_->watcher = &poller;
    cs_->token = token;
    poller.post(token);  // whatever arrived before now
    return {};
  }

  void unwatch() override {
    CoreLock lk;
    cs_->watcher = nullptr;
  }

  Error write(const void* buf, size_t n) override {
    CoreLock lk;
    ConnState& cs = *cs_;
    auto* p = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
      if (cs.closed) return opError("write", closedConnError());
      // Before any room is used: a connection with room would take the bytes at once.
      if (Clock::now() >= cs.writeDl) return opError("write", timeoutError());
      if (cs.wrClosed) return opError("write", Error("write after the sending side was closed"));
      if (cs.pcb == nullptr) return opError("write", cs.err ? cs.err : Error("broken pipe"));
      size_t left = n - done;
      if (roomFor(cs.pcb, left)) {
        size_t chunk = std::min<size_t>({left, cs.pcb->snd_buf, 0xffff - 0xffff % TCP_MSS});
        u8_t flags = TCP_WRITE_FLAG_COPY | (chunk < left ? TCP_WRITE_FLAG_MORE : 0);
        err_t e = tcp_write(cs.pcb, p + done, uint16_t(chunk), flags);
        if (e == ERR_OK) {
          done += chunk;
          continue;
        }
        if (e != ERR_MEM) return opError("write", Error("write failed (lwIP error " + std::to_string(int(e)) + ")"));
      }
      // Full: push out what is queued, then wait for acknowledgements to make room.
      tcp_output(cs.pcb);
      if (Clock::now() >= cs.writeDl) return opError("write", timeoutError());
      cs.writeWant = left;
      waitUntil(cs.snd, lk, cs.writeDl, [&]() TAVRIN_REQUIRES(coreMutex()) {
        return cs.closed || cs.pcb == nullptr || roomFor(cs.pcb, left);
      });
      cs.writeWant = 0;
    }
    if (cs.pcb != nullptr) tcp_output(cs.pcb);
    return {};
  }

  Error close() override {
    CoreLock lk;
    if (cs_->closed) return closedConnError();
    shutdownState(*cs_);
    return {};
  }

  bool supportsCloseWrite() const override { return true; }

  Error closeWrite() override {
    CoreLock lk;
    ConnState& cs = *cs_;
    if (cs.closed) return closedConnError();
    if (cs.wrClosed || cs.pcb == nullptr) {
      cs.wrClosed = true;
      return {};
    }
    cs.wrClosed = true;
    if (err_t e = tcp_shutdown(cs.pcb, 0, 1); e != ERR_OK)
      return opError("close", Error("cannot end the sending side (lwIP error " + std::to_string(int(e)) + ")"));
    cs.snd.notify_all();
    return {};
  }

  void setReadDeadline(Deadline d) override {
    CoreLock lk;
    cs_->readDl = d;
    cs_->rcv.notify_all();
  }

  void setWriteDeadline(Deadline d) override {
    CoreLock lk;
    cs_->writeDl = d;
    cs_->snd.notify_all();
  }

  Addr localAddr() const override { return cs_->local; }
  Addr remoteAddr() const override { return cs_->remote; }

 private:
  Error opError(const char* op, const Error& cause) const {
    return cause.wrap(std::string(op) + " tcp " + cs_->local.text + "->" + cs_->remote.text);
  }

  std::unique_ptr<ConnState> cs_;
};

struct ListenerState {
  std::shared_ptr<Iface> itf;  // never changes
  struct tcp_pcb* pcb TAVRIN_GUARDED_BY(coreMutex()) = nullptr;  // the listening pcb; null once closed
  // Accepted by lwIP, not yet by the application.
  std::deque<std::unique_ptr<ConnState>> queue TAVRIN_GUARDED_BY(coreMutex());
  bool closed TAVRIN_GUARDED_BY(coreMutex()) = false;
  bool netDown TAVRIN_GUARDED_BY(coreMutex()) = false;
  CondVar cv;
};

void closeListener(ListenerState& ls) TAVRIN_REQUIRES(coreMutex()) {
  ls.closed = true;
  if (ls.pcb != nullptr) {
    tcp_arg(ls.pcb, nullptr);
    tcp_accept(ls.pcb, nullptr);
    tcp_close(ls.pcb);  // a listening pcb always closes
    ls.pcb = nullptr;
  }
  for (auto& cs : ls.queue) shutdownState(*cs);
  ls.queue.clear();
  ls.cv.notify_all();
}

err_t onAccept(void* arg, struct tcp_pcb* pcb, err_t err) TAVRIN_REQUIRES(coreMutex()) {
  auto* ls = static_cast<ListenerState*>(arg);
  if (ls == nullptr || pcb == nullptr || err != ERR_OK) return ERR_VAL;
  if (ls->closed) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  auto cs = std::make_unique<ConnState>();
  cs->itf = ls->itf;
  cs->connected = true;
  cs->local = Addr::tcp(ipOf(pcb->local_ip), pcb->local_port);
  cs->remote = Addr::tcp(ipOf(pcb->remote_ip), pcb->remote_port);
  attach(*cs, pcb);
  startWindow(*cs, pcb);
  // Shares the listener's port: a dial must not take it after the listener closed.
  if (ls->itf->ports.covers(pcb->local_port)) {
    ls->itf->ports.hold(pcb->local_port);
    leasePort(pcb, *ls->itf);
  }
  // Counted against the backlog until the application takes it: the queue stays bounded.
  tcp_backlog_delayed(pcb);
  ls->queue.push_back(std::move(cs));
  ls->cv.notify_one();
  return ERR_OK;
}

class StackListener final : public Listener {
 public:
  StackListener(std::unique_ptr<ListenerState> ls, Addr addr) : ls_(std::move(ls)), addr_(std::move(addr)) {}
  ~StackListener() override {
    CoreLock lk;
    if (!ls_->closed) closeListener(*ls_);
  }

  Result<ConnPtr> accept() override {
    CoreLock lk;
    ListenerState& ls = *ls_;
    waitUntil(ls.cv, lk, kNoDeadline, [&]() TAVRIN_REQUIRES(coreMutex()) { return ls.closed || !ls.queue.empty(); });
    if (ls.closed) return ls.netDown ? closedNetError() : closedConnError();
    std::unique_ptr<ConnState> cs = std::move(ls.queue.front());
    ls.queue.pop_front();
    if (cs->pcb != nullptr) tcp_backlog_accepted(cs->pcb);
    return ConnPtr(new StackConn(std::move(cs)));
  }

  Addr addr() const override { return addr_; }

  Error close() override {
    CoreLock lk;
    if (ls_->closed) return closedConnError();
    closeListener(*ls_);
    return {};
  }

 private:
  std::unique_ptr<ListenerState> ls_;
  Addr addr_;
};

Error checkNetwork(std::string_view network) {
  if (network == "tcp" || network == "tcp4") return {};
  return Error("unknown network " + std::string(network) + " for the user-space network");
}

}  // namespace

Net::Net(std::shared_ptr<Iface> iface) : iface_(std::move(iface)) {}
Net::~Net() = default;

IP Net::address() const { return iface_->addr; }

Result<ConnPtr> Net::dial(const Context& ctx, std::string_view network, std::string_view address) {
  auto fail = [&](const Error& cause) {
    return cause.wrap("dial " + std::string(network) + " " + std::string(address));
  };
  if (Error err = checkNetwork(network)) return fail(err);
  auto hp = splitHostPort(address);
  if (!hp) return fail(hp.error());
  auto parsed = parseIP(hp->host);
  if (!parsed) return fail(Error("the user-space network dials IP addresses only, not " + hp->host));
  IP ip = parsed->unmap();
  if (!ip.is4()) return fail(Error("the user-space network has no IPv6"));
  auto port = parsePort(hp->port);
  if (!port) return fail(port.error());
  if (*port == 0) return fail(Error("port 0 cannot be dialled"));
  if (Error err = ctx.err()) {
    return fail(err.is(ErrKind::Timeout) ? timeoutError() : Error("operation was canceled", ErrKind::Canceled));
  }

  auto cs = std::make_unique<ConnState>();
  cs->itf = iface_;
  ConnState* raw = cs.get();
  // The hook takes the core lock, so it is registered and removed without holding it.
  Context::Hook hook;
  if (ctx.canCancel()) {
    hook = ctx.onCancel([raw] {
      CoreLock lk;
      raw->canceled = true;
      raw->snd.notify_all();
    });
  }
  Error why;
  {
    CoreLock lk;
    if (!iface_->up) {
      why = closedNetError();
    } else if (struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4); pcb == nullptr) {
      why = Error("out of memory");
    } else {
      // Bound to the interface before anything else: the SYN and everything after it leave
      // through this interface whatever their destination.
      tcp_bind_netif(pcb, &iface_->nif);
      ip_addr_t remote;
      std::memcpy(&remote.addr, ip.bytes(), 4);
      auto localPort = iface_->ports.take(listenerOn);
      if (!localPort) {
        tcp_close(pcb);
        why = Error("no free local port");
      } else {
        // Bound here rather than with tcp_bind, which would walk every connection of the
        // stack to check a port the chooser knows to be free: the chooser holds every port
        // of the range in use on this interface, including those of TIME-WAIT connections,
        // and lwIP tells connections of different interfaces apart. tcp_connect registers
        // the pcb.
        pcb->local_ip.addr = iface_->addrBE;
        pcb->local_port = *localPort;
        leasePort(pcb, *iface_);
        attach(*cs, pcb);
        cs->local = Addr::tcp(iface_->addr, pcb->local_port);
        cs->remote = Addr::tcp(ip, *port);
        if (err_t e = tcp_connect(pcb, &remote, *port, onConnected); e != ERR_OK) {
          tcp_abort(detach(*cs));
          why = Error("cannot connect (lwIP error " + std::to_string(int(e)) + ")");
        } else {
          Deadline dl = ctx.deadline();
          waitUntil(cs->snd, lk, dl, [&]() TAVRIN_REQUIRES(coreMutex()) {
            return cs->connected || cs->pcb == nullptr || cs->canceled;
          });
          if (cs->connected && cs->pcb != nullptr) {
            // fine
          } else if (cs->pcb == nullptr) {
            why = cs->err ? cs->err : Error("connection closed");
          } else if (cs->canceled) {
            why = Error("operation was canceled", ErrKind::Canceled);
          } else {
            why = timeoutError();
          }
        }
      }
    }
  }
  hook = Context::Hook();
  if (why) {
    dispose(std::move(cs));
    return fail(why);
  }
  return ConnPtr(new StackConn(std::move(cs)));
}

Result<ListenerPtr> Net::listen(std::string_view network, std::string_view address) {
  auto fail = [&](const Error& cause) {
    return cause.wrap("listen " + std::string(network) + " " + std::string(address));
  };
  if (Error err = checkNetwork(network)) return fail(err);
  auto hp = splitHostPort(address);
  if (!hp) return fail(hp.error());
  if (!hp->host.empty()) {
    auto ip = parseIP(hp->host);
    if (!ip) return fail(ip.error());
    IP a = ip->unmap();
    if (a != iface_->addr && a != IP::v4(0, 0, 0, 0)) return fail(Error("cannot assign requested address"));
  }
  auto port = parsePort(hp->port);
  if (!port) return fail(port.error());

  auto ls = std::make_unique<ListenerState>();
  ls->itf = iface_;
  CoreLock lk;
  if (!iface_->up) return fail(closedNetError());
  struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) return fail(Error("out of memory"));
  // Connections left in TIME-WAIT by an earlier listener do not block this one.
  ip_set_option(pcb, SOF_REUSEADDR);
  tcp_bind_netif(pcb, &iface_->nif);
  ip_addr_t local;
  local.addr = iface_->addrBE;
  if (err_t e = tcp_bind(pcb, &local, *port); e != ERR_OK) {
    tcp_close(pcb);
    return fail(Error(e == ERR_USE ? "address already in use" : "cannot bind"));
  }
  err_t e = ERR_OK;
  struct tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(pcb, kBacklog, &e);
  if (lpcb == nullptr) {
    tcp_close(pcb);
    return fail(Error(e == ERR_USE ? "address already in use" : "cannot listen"));
  }
  ls->pcb = lpcb;
  tcp_arg(lpcb, ls.get());
  tcp_accept(lpcb, onAccept);
  Addr a = Addr::tcp(iface_->addr, lpcb->local_port);
  return ListenerPtr(std::make_shared<StackListener>(std::move(ls), std::move(a)));
}

void abortInterfacePcbs(Iface& itf) {
  u8_t idx = netif_get_index(&itf.nif);
  std::vector<struct tcp_pcb_listen*> listeners;
  for (struct tcp_pcb_listen* l = tcp_listen_pcbs.listen_pcbs; l != nullptr; l = l->next)
    if (l->netif_idx == idx) listeners.push_back(l);
  for (struct tcp_pcb_listen* l : listeners) {
    if (auto* ls = static_cast<ListenerState*>(l->callback_arg)) {
      ls->netDown = true;
      closeListener(*ls);
    } else {
      tcp_close(reinterpret_cast<struct tcp_pcb*>(l));
    }
  }
  std::vector<struct tcp_pcb*> pcbs;
  for (struct tcp_pcb* list : {tcp_active_pcbs, tcp_tw_pcbs, tcp_bound_pcbs})
    for (struct tcp_pcb* p = list; p != nullptr; p = p->next)
      if (p->netif_idx == idx) pcbs.push_back(p);
  for (struct tcp_pcb* p : pcbs) tcp_abort(p);
}

}  // namespace tavrin::netstack
