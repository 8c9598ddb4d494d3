/*
 * Performs socket calls that wait in poll against one absolute deadline. readSome and writeAll try
 * the call first and enter waitFor only when it would block, so data already there is read even
 * after the deadline. dialTCP and listenTCP share resolve, and the descriptor each returns is the
 * caller's to close.
 */
#include "http/io.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "net/addr.h"

namespace tavrin::http {

namespace {

// Less than a whole millisecond left counts as passed. Otherwise one is added for the truncated
// fraction, so 5.7 ms becomes 6 and poll doesn't wake early. Long waits are cut to 60000, and
// waitFor loops to cover the rest.
int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left) + 1;
}

// Waits until fd is ready for events or the deadline passes.
Error waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = msUntil(deadline);
    if (ms == 0) return Error("i/o timeout", ErrKind::Timeout);
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    // Error and hang-up events also end the wait; the caller's next socket call then reports them.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return Error(std::string("poll: ") + strerror(errno));
  }
}

// Frees the address list on every return path of the callers.
struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) freeaddrinfo(list);
  }
};

// The port must be a number. An empty host means the wildcard address when passive is set and
// loopback otherwise.
Error resolve(const std::string& addr, bool passive, AddrInfo& out) {
  auto hp = splitHostPort(addr);
  if (!hp) return hp.error();
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out.list);
  if (rc != 0) return Error("lookup " + host + ": " + gai_strerror(rc));
  return {};
}

}  // namespace

Result<size_t> readSome(int fd, char* buf, size_t cap, Clock::time_point deadline) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, cap, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(std::string("read: ") + strerror(errno));
    if (auto err = waitFor(fd, POLLIN, deadline)) return err;
  }
}

Error writeAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(std::string("write: ") + strerror(errno));
    if (auto err = waitFor(fd, POLLOUT, deadline)) return err;
  }
  return {};
}

Result<int> dialTCP(const std::string& addr, Clock::time_point deadline) {
  AddrInfo ai;
  if (auto err = resolve(addr, false, ai)) return err;
  Error last("dial " + addr + ": no addresses");
  for (addrinfo* a = ai.list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = Error(std::string("socket: ") + strerror(errno));
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      // The deadline covers all addresses together, so running out of it ends the dial instead of
      // moving to the next one.
      if (auto err = waitFor(fd, POLLOUT, deadline)) {
        ::close(fd);
        return err;
      }
      // Writable means the attempt has finished, not that it succeeded; SO_ERROR holds the
      // outcome. It is copied to errno for the message below.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    // Built before close, which may change errno.
    last = Error("dial " + addr + ": " + strerror(errno));
    ::close(fd);
  }
  return last;
}

Result<int> listenTCP(const std::string& addr) {
  AddrInfo ai;
  if (auto err = resolve(addr, true, ai)) return Error("listen tcp " + addr + ": " + err.message());
  // Prefer IPv4 when a name resolves to both families, as "localhost" does.
  addrinfo* pick = ai.list;
  for (addrinfo* a = ai.list; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  if (!pick) return Error("listen tcp " + addr + ": no address");
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("listen tcp " + addr + ": socket: " + strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    // The message is taken before close can overwrite errno.
    Error err("listen tcp " + addr + ": bind: " + strerror(errno));
    ::close(fd);
    return err;
  }
  if (::listen(fd, 128) != 0) {
    Error err("listen tcp " + addr + ": listen: " + strerror(errno));
    ::close(fd);
    return err;
  }
  return fd;
}

std::string httpDate() {
  time_t now = time(nullptr);
  tm g{};
  gmtime_r(&now, &g);
  // Fixed English names, since HTTP dates must not follow the locale.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[g.tm_wday], g.tm_mday, months[g.tm_mon],
           g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

}  // namespace tavrin::http
