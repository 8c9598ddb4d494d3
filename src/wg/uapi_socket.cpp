#include "wg/uapi_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include "net/task.h"
#include "util/crypto.h"

namespace tavrin::wg {
namespace {

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // macOS: SO_NOSIGPIPE is set on the connection instead
#endif

int cloexec(int fd) {
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

constexpr size_t kMaxRequest = 16 << 20;  // a set with thousands of peers still fits
constexpr size_t kChunk = 4096;

class Server final : public UapiServer {
 public:
  Server(int fd, int wakeR, int wakeW, std::string path, Handler h)
      : fd_(fd), wakeR_(wakeR), wakeW_(wakeW), path_(std::move(path)), handler_(std::move(h)) {
  }
  // Configuration requests are small and parsed without recursion.
  Error start() { return thread_.start([this] { loop(); }, 256 * 1024); }
  ~Server() override {
    char c = 1;
    (void)!::write(wakeW_, &c, 1);
    thread_.join();
    ::close(fd_);
    ::close(wakeR_);
    ::close(wakeW_);
    unlink(path_.c_str());
  }

 private:
  // Connections are served one at a time: configuration is rare and small.
  void loop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wakeR_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      int c = cloexec(accept(fd_, nullptr, nullptr));
      if (c < 0) continue;
#ifdef SO_NOSIGPIPE
      int one = 1;
      setsockopt(c, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
      serve(c);
      ::close(c);
    }
  }

  // Requests and replies carry private keys as text (a set of private_key, the get reply), so
  // nothing of them is left behind in freed memory.
  void serve(int c) {
    std::string buf, reply;
    buf.reserve(kChunk * 16);  // fewer reallocations, which leave copies behind unwiped
    char chunk[kChunk];
    serveRequests(c, buf, reply, chunk);
    secureZero(buf);
    secureZero(reply);
    secureZero(chunk, sizeof chunk);
  }

  // Reads requests, each ending with an empty line, until the client closes or stalls.
  void serveRequests(int c, std::string& buf, std::string& reply, char (&chunk)[kChunk]) {
    for (;;) {
      size_t end;
      while ((end = buf.find("\n\n")) == std::string::npos) {
        if (buf == "\n") return;
        pollfd p[2] = {{c, POLLIN, 0}, {wakeR_, POLLIN, 0}};
        if (poll(p, 2, 5000) <= 0 || p[1].revents) return;
        ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0 || buf.size() + size_t(n) > kMaxRequest) return;
        buf.append(chunk, size_t(n));
      }
      secureZero(reply);
      reply = handler_(std::string_view(buf).substr(0, end + 1));
      buf.erase(0, end + 2);
      for (size_t off = 0; off < reply.size();) {
        ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += size_t(n);
      }
    }
  }

  int fd_, wakeR_, wakeW_;
  std::string path_;
  Handler handler_;
  Task thread_;
};

}  // namespace

Result<std::unique_ptr<UapiServer>> UapiServer::start(std::string path, Handler handler) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return Error("socket path too long: " + path);
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty()) mkdir(dir.c_str(), 0755);

  int fd = cloexec(socket(AF_UNIX, SOCK_STREAM, 0));
  if (fd < 0) return sysError("unix socket", errno);
  // A path that answers belongs to a live device; one that refuses is left over from a
  // device that died, and is ours to take.
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ::close(fd);
    return Error(path + " is in use by another WireGuard device; pick another interface name");
  }
  ::close(fd);
  unlink(path.c_str());
  fd = cloexec(socket(AF_UNIX, SOCK_STREAM, 0));
  if (fd < 0) return sysError("unix socket", errno);
  mode_t old = umask(0077);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  umask(old);
  if (rc < 0 || chmod(path.c_str(), 0600) < 0 || listen(fd, 16) < 0) {
    int err = errno;
    ::close(fd);
    return sysError("cannot listen on " + path, err);
  }
  int w[2];
  if (pipe(w) < 0 || cloexec(w[0]) < 0 || cloexec(w[1]) < 0) {
    ::close(fd);
    unlink(path.c_str());
    return sysError("pipe", errno);
  }
  auto server = std::make_unique<Server>(fd, w[0], w[1], std::move(path), std::move(handler));
  if (auto err = server->start()) return err.wrap("cannot serve the configuration socket");
  return std::unique_ptr<UapiServer>(std::move(server));
}

}  // namespace tavrin::wg
