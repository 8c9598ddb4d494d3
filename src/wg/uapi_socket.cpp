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

#include "util/crypto.h"
#include "util/fd.h"
#include "util/thread.h"
#include "util/wakeup.h"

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
  Server(Fd fd, Wakeup wake, std::string path, Handler h)
      : fd_(std::move(fd)), wake_(std::move(wake)), path_(std::move(path)), handler_(std::move(h)) {}
  // Configuration requests are small and parsed without recursion.
  Error start() { return thread_.start([this] { loop(); }, 256 * 1024); }
  ~Server() override {
    wake_.signal();
    thread_.join();
    unlink(path_.c_str());
  }

 private:
  // Connections are served one at a time: configuration is rare and small.
  void loop() {
    for (;;) {
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      Fd c(cloexec(accept(fd_.get(), nullptr, nullptr)));
      if (!c) continue;
#ifdef SO_NOSIGPIPE
      int one = 1;
      setsockopt(c.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
      serve(c.get());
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
        pollfd p[2] = {{c, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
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

  Fd fd_;
  Wakeup wake_;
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

  Fd fd(cloexec(socket(AF_UNIX, SOCK_STREAM, 0)));
  if (!fd) return sysError("unix socket", errno);
  // A path that answers belongs to a live device; one that refuses is left over from a
  // device that died, and is ours to take.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
    return Error(path + " is in use by another WireGuard device; pick another interface name");
  unlink(path.c_str());
  fd.reset(cloexec(socket(AF_UNIX, SOCK_STREAM, 0)));
  if (!fd) return sysError("unix socket", errno);
  mode_t old = umask(0077);
  int rc = bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  umask(old);
  if (rc < 0 || chmod(path.c_str(), 0600) < 0 || listen(fd.get(), 16) < 0)
    return sysError("cannot listen on " + path, errno);
  Wakeup wake;
  if (Error err = wake.open()) {
    unlink(path.c_str());
    return err;
  }
  auto server = std::make_unique<Server>(std::move(fd), std::move(wake), std::move(path), std::move(handler));
  if (auto err = server->start()) return err.wrap("cannot serve the configuration socket");
  return std::unique_ptr<UapiServer>(std::move(server));
}

}  // namespace tavrin::wg
