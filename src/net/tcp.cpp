/*
 * Makes TCP connections and listeners from non-blocking sockets, and builds blocking calls on them
 * by trying the system call first and polling when it would block. Dialling resolves a host and
 * tries its addresses in turn; listening binds one socket and wraps each accepted client; both
 * paths end in a TcpConn. A connection offers read() and write(), which obey its deadlines, and
 * readNow() and writeNow(), which return rather than wait and suit a caller driven by a Poller. A
 * shutdown wakes callers blocked on a connection; a Wakeup polled beside the socket wakes those
 * accepting or dialling.
 */
#include "net/tcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "net/poller.h"
#include "net/resolve.h"
#include "util/fd.h"
#include "util/mutex.h"
#include "util/wakeup.h"

namespace tavrin {
namespace {

#ifdef MSG_NOSIGNAL
// Sending to a peer that is gone then fails with EPIPE instead of raising SIGPIPE, whose default
// action ends the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

#ifndef SOCK_NONBLOCK
void setNonBlockCloexec(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}
#endif

void setSocketOptions(int fd) {
  int one = 1;
  // Small writes leave at once instead of being held back to be merged while earlier data is
  // unacknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

Fd newSocket(int family) {
#ifdef SOCK_NONBLOCK
  return Fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
#else
  Fd fd(::socket(family, SOCK_STREAM, 0));
  if (fd) setNonBlockCloexec(fd.get());
  return fd;
#endif
}

socklen_t toSockaddr(const IP& ip, uint16_t port, sockaddr_storage& ss) {
  return socklen_t(tavrin::toSockaddr(IPPort{ip, port}, ss));
}

// An IPv4 peer of a dual-stack socket reads as IPv4, as everywhere else.
Addr fromSockaddr(const sockaddr_storage& ss) {
  IPPort a = tavrin::fromSockaddr(reinterpret_cast<const sockaddr*>(&ss));
  return a.valid() ? Addr::tcp(a.ip, a.port) : Addr{};
}

Addr localOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Addr{};
  return fromSockaddr(ss);
}

Addr remoteOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Addr{};
  return fromSockaddr(ss);
}

// The C library's text in lower case, as the rest of our messages are.
std::string sysText(int e) {
  std::string s = std::strerror(e);
  // Lowers a first capital only when no second one follows: "Connection refused" becomes
  // "connection refused", while a text opening with an acronym keeps its capitals.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = char(s[0] + 32);
  return s;
}

// "what: <text>" (or the text alone), with the kind the error number stands for.
Error sysFailure(std::string_view what, int e) {
  std::string m(what);
  if (!m.empty()) m += ": ";
  return Error(m + sysText(e), kindOfErrno(e));
}

// Milliseconds for poll() until d: -1 for no deadline, 0 once it has passed.
int pollTimeout(Deadline d) {
  if (d == kNoDeadline) return -1;
  auto left = d - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so that 0.4 ms left gives 1 and not 0, which callers take as passed. The cap,
  // about eleven and a half days, keeps the value within int; a poll that ends there early is
  // simply repeated with the time then left.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : int(ms);
}

Error closedError() { return Error("use of closed network connection", ErrKind::Closed); }
Error timeoutError() { return Error("i/o timeout", ErrKind::Timeout); }

// Counts TcpConn objects, not live streams: a connection after close() still counts until it is
// destroyed, because it holds its descriptor until then.
std::atomic<size_t> connectionsOpen{0};

class TcpConn final : public Conn {
 public:
  TcpConn(Fd fd, Addr local, Addr remote)
      : fd_(std::move(fd)), local_(std::move(local)), remote_(std::move(remote)) {
    connectionsOpen++;
  }
  ~TcpConn() override {
    // Must come while the descriptor is open: fd_ closes after this body, and the poller is told
    // the number before the system can reuse it. A poller still watching must therefore outlive
    // the connection.
    unwatch();
    connectionsOpen--;
  }

  // Returns as soon as some bytes are there, possibly fewer than n; 0 means end of stream. The
  // deadline is loaded again on each pass, but a wait already under way keeps the one it began
  // with.
  Result<size_t> read(void* buf, size_t n) override {
    for (;;) {
      if (closed_) return opError("read", closedError());
      // Checked before the socket is asked: bytes already received must not slip past it.
      Deadline dl = deadlineOf(readDl_);
      if (pollTimeout(dl) == 0) return opError("read", timeoutError());
      ssize_t r = ::recv(fd_.get(), buf, n, 0);
      if (r >= 0) {
        // A close() from another thread shows up here as end of stream; report it as closing.
        if (r == 0 && closed_) return opError("read", closedError());
        return size_t(r);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return opError("read", sysFailure("", errno));
      // Readiness is only a hint, so success here leads back to recv, which may find nothing and
      // wait again.
      if (Error err = wait(POLLIN, dl)) return opError("read", err);
    }
  }

  // Succeeds only once all n bytes are handed to the kernel. After an error part of them may have
  // gone out, and the caller is not told how many, so the write cannot be resumed. With n of 0 it
  // succeeds without looking at the deadline or at closed_.
  Error write(const void* buf, size_t n) override {
    auto* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
      if (closed_) return opError("write", closedError());
      // Checked before the socket is asked: a socket with room would take the bytes at once.
      Deadline dl = deadlineOf(writeDl_);
      if (pollTimeout(dl) == 0) return opError("write", timeoutError());
      ssize_t w = ::send(fd_.get(), p, n, kSendFlags);
      if (w >= 0) {
        p += w;
        n -= size_t(w);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return opError("write", sysFailure("", errno));
      if (Error err = wait(POLLOUT, dl)) return opError("write", err);
    }
    return {};
  }

  // The descriptor stays open until destruction, so a thread still inside read() or write()
  // never sees it reused; shutdown() wakes such a thread.
  Error close() override {
    // The exchange lets one caller through to the shutdown; later ones get the closed error. The
    // flag is set first, so that a read() woken by the shutdown finds it and reports closing
    // instead of end of stream.
    if (closed_.exchange(true)) return closedError();
    ::shutdown(fd_.get(), SHUT_RDWR);
    return {};
  }

  bool supportsCloseWrite() const override { return true; }
  Error closeWrite() override {
    if (closed_) return closedError();
    // Ends the sending direction only: the peer reads end of stream after the bytes already
    // queued, and this side can go on reading.
    if (::shutdown(fd_.get(), SHUT_WR) != 0) return opError("close", sysFailure("", errno));
    return {};
  }

  void setReadDeadline(Deadline d) override { readDl_ = d.time_since_epoch().count(); }
  void setWriteDeadline(Deadline d) override { writeDl_ = d.time_since_epoch().count(); }
  Addr localAddr() const override { return local_; }
  Addr remoteAddr() const override { return remote_; }

  bool supportsWatch() const override { return true; }

  // One attempt for event-driven callers: an empty socket gives WouldBlock, 0 is end of stream,
  // and the read deadline plays no part.
  Result<size_t> readNow(void* buf, size_t n) override {
    for (;;) {
      if (closed_) return opError("read", closedError());
      ssize_t r = ::recv(fd_.get(), buf, n, MSG_DONTWAIT);
      if (r >= 0) return size_t(r);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return wouldBlock();
      return opError("read", sysFailure("", errno));
    }
  }

  Result<size_t> writeNow(const void* buf, size_t n) override {
    for (;;) {
      if (closed_) return opError("write", closedError());
      ssize_t w = ::send(fd_.get(), buf, n, kSendFlags | MSG_DONTWAIT);
      if (w > 0) return size_t(w);
      // Sending nothing counts as having no room, so a success is at least one byte. A call with n
      // of 0 thus gives WouldBlock too.
      if (w == 0) return wouldBlock();
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return wouldBlock();
      return opError("write", sysFailure("", errno));
    }
  }

  Error watch(Poller& poller, uint64_t token) override {
    if (watcher_ != nullptr) return Error("the connection is watched already");
    if (Error err = poller.watchFd(fd_.get(), token)) return err;
    // Set only after registration succeeded, so unwatch() undoes nothing that was never done.
    watcher_ = &poller;
    return {};
  }

  // Owned by the one thread that drives the connection through events.
  void unwatch() override {
    if (watcher_ == nullptr) return;
    watcher_->unwatchFd(fd_.get());
    watcher_ = nullptr;
  }

  // Lent, not given: fd_ still owns the descriptor, which is valid as long as this object lives.
  int hostSocket() const override { return fd_.get(); }

 private:
  static Deadline deadlineOf(const std::atomic<Clock::rep>& dl) { return Deadline(Clock::duration(dl.load())); }

  // Waits until the socket is ready or d passes. An error or hang-up also counts as ready, and the
  // caller's next system call then reports it. The time left is worked out anew after each
  // interruption, so signals cannot stretch the wait.
  Error wait(short events, Deadline d) {
    for (;;) {
      int timeout = pollTimeout(d);
      if (timeout == 0) return timeoutError();
      pollfd pfd{fd_.get(), events, 0};
      int rc = ::poll(&pfd, 1, timeout);
      if (rc > 0) return {};
      if (rc < 0 && errno != EINTR) return sysFailure("", errno);
    }
  }

  Error opError(const char* op, const Error& cause) const {
    return cause.wrap(std::string(op) + " tcp " + local_.text + "->" + remote_.text);
  }

  Fd fd_;
  Addr local_, remote_;
  Poller* watcher_ = nullptr;
  std::atomic<bool> closed_{false};
  // Deadlines are kept as atomic tick counts, so that another thread can set one while a call is
  // running.
  std::atomic<Clock::rep> readDl_{kNoDeadline.time_since_epoch().count()};
  std::atomic<Clock::rep> writeDl_{kNoDeadline.time_since_epoch().count()};
};

// A listening socket that several threads may accept on at once. active_ counts the calls using
// the descriptor, and close() gives it up only when that count is 0.
class TcpListener final : public Listener {
 public:
  TcpListener(Fd fd, Wakeup waker, Addr addr)
      : fd_(std::move(fd)), waker_(std::move(waker)), addr_(std::move(addr)) {}

  Result<ConnPtr> accept() override {
    int lfd;
    {
      MutexLock lk(mu_);
      if (closed_) return closedError();
      // Counted under the same lock as the closed_ check: either close() sees this call and waits
      // for it, or this call sees closed_ and never takes the descriptor.
      ++active_;
      lfd = fd_.get();
    }
    auto r = acceptOn(lfd);
    MutexLock lk(mu_);
    if (--active_ == 0) idle_.notify_all();
    return r;
  }

  Addr addr() const override { return addr_; }

  // Wakes every running accept() and waits for it to leave before the descriptor is closed:
  // a running accept() never touches a reused descriptor number, and once close() returns the
  // address is free for a new listener. The wait is short: accept() polls the waker.
  Error close() override {
    UniqueLock lk(mu_);
    if (closed_) return closedError();
    // Set before the signal, so that woken calls find it and new ones are turned away; from here
    // active_ can only fall. Waiting on idle_ releases mu_, which the leaving calls need.
    closed_ = true;
    waker_.signal();
    while (active_ != 0) idle_.wait(lk);
    fd_.reset();
    return {};
  }

 private:
  bool isClosed() {
    MutexLock lk(mu_);
    return closed_;
  }

  Result<ConnPtr> acceptOn(int lfd) {
    for (;;) {
      pollfd pfd[2] = {{lfd, POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
      int rc = ::poll(pfd, 2, -1);
      if (rc < 0 && errno != EINTR) return sysFailure("accept", errno);
      // Asked after every wake-up, whatever caused it, so closing wins over a client that arrived
      // at the same moment.
      if (isClosed()) return closedError();
      if (rc <= 0 || !(pfd[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
#ifdef SOCK_NONBLOCK
      Fd c(::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
#else
      Fd c(::accept(lfd, nullptr, nullptr));
      if (c) setNonBlockCloexec(c.get());
#endif
      if (!c) {
        int e = errno;
        // These concern one client or one attempt, not the listener: another accept() may have
        // taken the client, or it may have gone away while queued.
        if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) continue;
        // The pause polls the waker alone: the listening socket is still ready and would end it at
        // once, turning the loop into a spin, while close() can still cut it short.
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          // Out of descriptors or memory: the pending client stays queued. Pause briefly rather
          // than end the accept loop over a shortage that connections ending will cure.
          pollfd w{waker_.fd(), POLLIN, 0};
          ::poll(&w, 1, 100);
          continue;
        }
        return sysFailure("accept", e);
      }
      setSocketOptions(c.get());
      Addr local = localOf(c.get()), remote = remoteOf(c.get());
      return ConnPtr(new TcpConn(std::move(c), std::move(local), std::move(remote)));
    }
  }

  Mutex mu_;
  CondVar idle_;  // active_ reached 0
  Fd fd_ TAVRIN_GUARDED_BY(mu_);
  bool closed_ TAVRIN_GUARDED_BY(mu_) = false;
  int active_ TAVRIN_GUARDED_BY(mu_) = 0;
  Wakeup waker_;
  Addr addr_;
};

Error checkNetwork(std::string_view network) {
  if (network == "tcp" || network == "tcp4" || network == "tcp6") return {};
  return Error("unknown network " + std::string(network));
}

// An IPv4-mapped IPv6 address passes as IPv4 for "tcp4"; plain "tcp" takes either family.
bool familyAllowed(std::string_view network, const IP& ip) {
  if (network == "tcp4") return ip.unmap().is4();
  if (network == "tcp6") return ip.is6();
  return true;
}

// Starts a connect and waits until it is decided, ctx expires or ctx is cancelled. waker is null
// when ctx cannot be cancelled. On every failure fd closes the half-made socket as it leaves
// scope.
Result<ConnPtr> connectOne(const Context& ctx, const IP& ip, uint16_t port, Wakeup* waker) {
  IP target = ip.unmap();
  Fd fd = newSocket(target.is4() ? AF_INET : AF_INET6);
  if (!fd) return sysFailure("socket", errno);
  setSocketOptions(fd.get());
  sockaddr_storage ss;
  socklen_t len = toSockaddr(target, port, ss);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // An interrupted connect goes on in the background, so it is waited for like one in progress
    // and not called again.
    if (errno != EINPROGRESS && errno != EINTR) return sysFailure("", errno);
    for (;;) {
      // ctx alone decides about giving up: a signalled waker or a poll that timed out merely leads
      // back here.
      if (Error err = ctx.err()) {
        return err.is(ErrKind::Timeout) ? Error("i/o timeout", ErrKind::Timeout)
                                        : Error("operation was canceled", ErrKind::Canceled);
      }
      // poll() skips a negative descriptor, so without a waker the second entry does nothing.
      pollfd pfd[2] = {{fd.get(), POLLOUT, 0}, {waker ? waker->fd() : -1, POLLIN, 0}};
      int timeout = pollTimeout(ctx.deadline());
      // The deadline can pass just after ctx was asked. Polling for 1 ms instead of 0 avoids a
      // busy loop until ctx reports it.
      int rc = ::poll(pfd, 2, timeout == 0 ? 1 : timeout);
      if (rc < 0 && errno != EINTR) return sysFailure("", errno);
      if (rc > 0 && pfd[0].revents) break;
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    // Ready means that the attempt is over, not that it succeeded; SO_ERROR tells which.
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return sysFailure("", soerr);
  }
  Addr local = localOf(fd.get()), remote = remoteOf(fd.get());
  // The peer may have disconnected already, leaving getpeername nothing to report; the address
  // dialled stands in.
  if (remote.network.empty()) remote = Addr::tcp(target, port);
  return ConnPtr(new TcpConn(std::move(fd), std::move(local), std::move(remote)));
}

}  // namespace

Result<ListenerPtr> listenTCP(std::string_view network, std::string_view address) {
  auto fail = [&](const Error& cause) { return cause.wrap("listen " + std::string(network) + " " + std::string(address)); };
  if (Error err = checkNetwork(network)) return fail(err);
  auto hp = splitHostPort(address);
  if (!hp) return fail(hp.error());
  auto port = parsePort(hp->port);
  if (!port) return fail(port.error());
  IP ip;
  // No host means all local addresses: the IPv6 wildcard for "tcp" and "tcp6", the IPv4 one for
  // "tcp4".
  if (hp->host.empty()) {
    ip = network == "tcp6" || network == "tcp" ? IP::fromBytes(std::array<uint8_t, 16>{}.data(), 16)
                                               : IP::v4(0, 0, 0, 0);
  } else {
    auto parsed = parseIP(hp->host);
    if (!parsed) return fail(parsed.error());
    ip = parsed->unmap();
    if (!familyAllowed(network, ip)) return fail(Error("address family not allowed for " + std::string(network)));
  }
  Fd fd = newSocket(ip.is4() ? AF_INET : AF_INET6);
  if (!fd && hp->host.empty() && network == "tcp") {  // no IPv6 on this host
    ip = IP::v4(0, 0, 0, 0);
    fd = newSocket(AF_INET);
  }
  if (!fd) return fail(sysFailure("socket", errno));
  int one = 1, zero = 0;
  // Lets a restarted listener bind while old connections on the port are still in TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Lets the one IPv6 wildcard socket take IPv4 clients too, whatever the system's default; it
  // must be set before bind.
  if (ip.is6() && hp->host.empty() && network == "tcp")
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_storage ss;
  socklen_t len = toSockaddr(ip, *port, ss);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(sysFailure("bind", errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(sysFailure("listen", errno));
  Wakeup waker;
  if (Error err = waker.open()) return fail(err);
  // Asked of the socket, so that a port chosen by the system shows in place of the one requested.
  Addr a = localOf(fd.get());
  return ListenerPtr(std::make_shared<TcpListener>(std::move(fd), std::move(waker), std::move(a)));
}

// Tries the addresses one after another in the resolver's order. The first to connect wins; if
// none does, the error of the last attempt is reported.
Result<ConnPtr> dialTCP(const Context& ctx, std::string_view network, std::string_view address) {
  auto fail = [&](const Error& cause) {
    return cause.wrap("dial " + std::string(network) + " " + std::string(address));
  };
  if (Error err = checkNetwork(network)) return fail(err);
  auto hp = splitHostPort(address);
  if (!hp) return fail(hp.error());
  auto port = parsePort(hp->port);
  if (!port) return fail(port.error());
  auto ips = lookupIP(ctx, hp->host);
  if (!ips) return fail(ips.error());

  Wakeup waker;
  // Declared after waker, which its callback refers to, and so destroyed before it.
  Context::Hook hook;
  if (ctx.canCancel()) {
    if (Error err = waker.open()) return fail(err);
    hook = ctx.onCancel([&waker] { waker.signal(); });
  }
  Error last("no suitable address found");
  for (const IP& ip : *ips) {
    if (!familyAllowed(network, ip)) continue;
    auto c = connectOne(ctx, ip, *port, ctx.canCancel() ? &waker : nullptr);
    if (c) return c;
    last = c.error();
    // ctx spans all the addresses together, so once it has expired or been cancelled the next
    // attempt would end the same way.
    if (last.is(ErrKind::Timeout) || last.is(ErrKind::Canceled)) break;
  }
  return fail(last);
}

size_t tcpConnectionsOpen() { return connectionsOpen.load(); }

}  // namespace tavrin
