#pragma once
// Stream connections and listeners, independent of the network stack that carries them: the
// host's sockets implement them (net/tcp.h) and so can a user-space TCP/IP stack.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "net/addr.h"
#include "net/context.h"
#include "util/error.h"

namespace tavrin {

class Poller;

// One byte stream. read() and write() may run on two threads at once; close() may be called from
// any thread and makes pending and later reads and writes fail. A deadline applies to the calls
// made after it is set (kNoDeadline clears it); calls that reach it fail with ErrKind::Timeout.
// A call made when its deadline has already passed fails so at once and moves no bytes, even
// when the connection could have served it without waiting.
class Conn {
 public:
  virtual ~Conn() = default;

  // Up to n bytes (n > 0); 0 means the peer ended its sending direction.
  virtual Result<size_t> read(void* buf, size_t n) = 0;
  // All n bytes, or an error.
  virtual Error write(const void* buf, size_t n) = 0;
  virtual Error close() = 0;

  // Ends the sending direction only: the peer reads end of stream while this side can still read.
  virtual bool supportsCloseWrite() const { return false; }
  virtual Error closeWrite() { return Error("half-close not supported"); }

  virtual void setReadDeadline(Deadline d) = 0;
  virtual void setWriteDeadline(Deadline d) = 0;
  void setDeadline(Deadline d) {
    setReadDeadline(d);
    setWriteDeadline(d);
  }

  virtual Addr localAddr() const = 0;
  virtual Addr remoteAddr() const = 0;

  // Event-driven use, for relays that serve many connections on a few threads. A connection
  // that supports it reads and writes without waiting, and tells a poller whenever it may have
  // become readable, writable or broken. Deadlines do not apply to these calls.
  virtual bool supportsWatch() const { return false; }
  // Bytes now, 0 at end of stream, or an error of kind WouldBlock when none are there yet.
  virtual Result<size_t> readNow(void* buf, size_t n);
  // How many of the n bytes were taken now (at least one), or WouldBlock when none fit.
  virtual Result<size_t> writeNow(const void* buf, size_t n);
  // Starts reporting to poller under token; the first report may come before this returns.
  virtual Error watch(Poller& poller, uint64_t token);
  // Stops the reports; none arrives after this returns.
  virtual void unwatch() {}
  // The host socket behind the connection, for a relay that moves bytes between two of them
  // inside the kernel; -1 when there is none. It stays open while the connection lives, and
  // after close() its reads find end of stream and its writes fail, as those of the connection do.
  virtual int hostSocket() const { return -1; }
};

// The error of a call that must not wait and found nothing to do.
inline Error wouldBlock() { return Error("would block", ErrKind::WouldBlock); }

inline Result<size_t> Conn::readNow(void*, size_t) { return Error("event-driven reading not supported"); }
inline Result<size_t> Conn::writeNow(const void*, size_t) { return Error("event-driven writing not supported"); }
inline Error Conn::watch(Poller&, uint64_t) { return Error("event-driven use not supported"); }

using ConnPtr = std::unique_ptr<Conn>;

// Shared, because the task running the accept loop and the owner who closes it both hold it.
class Listener {
 public:
  virtual ~Listener() = default;
  // Fails once the listener is closed (and for failures the listener cannot ride out).
  virtual Result<ConnPtr> accept() = 0;
  virtual Addr addr() const = 0;
  // Wakes a pending accept(), which then fails.
  virtual Error close() = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

// Opens a stream connection: (context, network such as "tcp", "host:port") -> connection.
// Implementations must be safe to call from many threads at once.
using dialFunc =
    std::function<Result<ConnPtr>(const Context& ctx, std::string_view network, std::string_view address)>;

}  // namespace tavrin
