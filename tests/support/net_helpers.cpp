/*
 * Gives tests real sockets and child processes: a client and a threaded server built on blocking
 * descriptors, plus helpers that run programs and capture curl's output. Client reads go through a
 * poll against a deadline, while the server's handlers may block until the server's destructor
 * shuts their sockets down. Before the first test, a global environment tries to move the process
 * into its own network namespace and records the outcome in one flag, which tests query before
 * using the extra addresses.
 */
#include "support/net_helpers.h"
#include "support/cloexec.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

extern char** environ;

namespace tavrin::test {

// The argument list must hold at least the program name. The pointers in argv borrow from args,
// which outlives the spawn. A failed spawn and death by a signal both come back as -1.
int runCommand(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

std::atomic<bool> gPrivate{false};

// Moves the whole test process into a network namespace of its own before any test starts, so
// that the tests can use internet-like addresses and fixed ports without touching the host. The
// namespace disappears with the process.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
#ifdef __linux__
    // Only the calling thread changes namespace here. Threads and children created later inherit
    // it, so this has to run before tests start theirs.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return;
#else
    return;  // network namespaces are Linux's; elsewhere the tests that need one skip
#endif
    // A new namespace starts with its loopback device down. The flag becomes true only if this
    // command and each address below succeed; after a failure the remaining commands are skipped.
    bool ok = runCommand({"ip", "link", "set", "lo", "up"}) == 0;
    for (const char* a : {"198.51.100.20/32", "198.51.100.21/32", "203.0.113.5/32", "100.64.0.1/32", "100.64.0.2/32"})
      ok = ok && runCommand({"ip", "addr", "add", a, "dev", "lo"}) == 0;
    gPrivate = ok;
  }
};

// Registration happens during static initialization, so the environment is in place before main
// runs the tests. The framework owns and deletes the object.
[[maybe_unused]] ::testing::Environment* const gEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// End of stream and socket errors also count as readable, so the caller's recv must tell them from
// data. A timeout or a failed poll gives false.
bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, int(timeout.count())) > 0;
}

}  // namespace

bool privateNetwork() { return gPrivate; }

RawClient::RawClient(const std::string& ip, uint16_t port, const std::string& srcIP) {
  bool v6 = ip.find(':') != std::string::npos;
  fd_ = cloexecSocket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM);
  if (fd_ < 0) return;
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &sa->sin6_addr);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &sa->sin_addr);
    len = sizeof *sa;
  }
  // The source is parsed as IPv4, so it fits only IPv4 targets. Its port stays 0, which lets the
  // kernel choose a free one.
  if (!srcIP.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, srcIP.c_str(), &src.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(const std::string& bytes) { return writeAll(fd_, bytes); }

std::string RawClient::recvN(size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd_, left)) break;
    char buf[65536];
    // Capping the read at what is still missing leaves later bytes in the socket for the next
    // call. With "hello" waiting, recvN(2) returns "he" and "llo" stays queued.
    ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

std::string RawClient::recvAll(std::chrono::milliseconds timeout, bool* timedOut) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  if (timedOut) *timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd_, left)) {
      if (timedOut) *timedOut = true;
      return out;
    }
    char buf[65536];
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    // A reset ends the read just as an orderly close does, and timedOut stays false for both.
    if (r <= 0) return out;
    out.append(buf, size_t(r));
  }
}

bool RawClient::closedWithoutData(std::chrono::milliseconds timeout) {
  if (!waitReadable(fd_, timeout)) return false;
  char c;
  // Waiting data makes this false, and its first byte is consumed.
  return ::recv(fd_, &c, 1, 0) <= 0;
}

void RawClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

TestServer::TestServer(Handler h, const std::string& ip) : ip_(ip), handler_(std::move(h)) {
  lfd_ = cloexecSocket(AF_INET, SOCK_STREAM);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  int one = 1;
  setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd_, 1024) != 0) {
    ADD_FAILURE() << "test server cannot listen on " << ip << ": " << std::strerror(errno);
    return;
  }
  // The bind asked for port 0, so the port actually assigned has to be read back.
  socklen_t len = sizeof sa;
  getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int c = cloexecAccept(lfd_);
      // The destructor sets the flag before it wakes this accept, so a connection that slips in
      // during shutdown is closed here and gets no worker.
      if (stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ++accepted_;
      std::lock_guard lk(mu_);
      fds_.push_back(c);
      // The descriptor stays open until the server is destroyed, so that shutting it down there
      // can never hit a reused number.
      workers_.emplace_back([this, c] {
        handler_(c);
        ::shutdown(c, SHUT_RDWR);
      });
    }
  });
}

TestServer::~TestServer() {
  stop_ = true;
  ::shutdown(lfd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(lfd_);
  // With the acceptor joined, neither list can grow. Shutting the sockets down first releases
  // handlers blocked in recv; joining before that could wait forever.
  std::lock_guard lk(mu_);
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  for (auto& w : workers_) w.join();
  for (int fd : fds_) ::close(fd);
}

std::string TestServer::addr() const { return ip_ + ":" + std::to_string(port_); }

void echoHandler(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    if (!writeAll(fd, std::string(buf, size_t(r)))) break;
  }
  ::shutdown(fd, SHUT_WR);
}

TestServer::Handler httpHandler(std::shared_ptr<Recorded> head, std::string response) {
  return [head, response](int fd) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      // The limit applies to each wait, not to the whole head. Whatever arrived by then is still
      // recorded and answered.
      if (!waitReadable(fd, 5000ms)) break;
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, size_t(r));
    }
    // Recording comes before the reply, so a test that has received the response can already read
    // the head.
    head->set(got);
    writeAll(fd, response);
  };
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return out;
    out.append(buf, size_t(r));
  }
}

bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a vanished peer into a false result instead of a SIGPIPE that would kill
    // the test process. Being send, it works on sockets only, not on pipes.
    ssize_t w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += size_t(w);
  }
  return true;
}

CurlResult runCurl(const std::vector<std::string>& args) {
  CurlResult res;
  int outp[2], errp[2];
  if (cloexecPipe(outp) != 0) return res;
  if (cloexecPipe(errp) != 0) {
    ::close(outp[0]);
    ::close(outp[1]);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  std::vector<std::string> all = {"curl", "-sS", "--max-time", "30", "--noproxy", ""};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // No proxy settings of the environment may leak into the test.
  std::vector<std::string> envs = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), envp.data());
  // The parent's write ends must be closed before reading, or readAll would never see end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(outp[1]);
  ::close(errp[1]);
  if (rc == 0) {
    // Both pipes are drained at once. Read one after the other, curl could block on a full error
    // pipe while the parent waits for its output to end.
    std::thread t([&] { res.err = readAll(errp[0]); });
    res.out = readAll(outp[0]);
    t.join();
    int status = 0;
    waitpid(pid, &status, 0);
    res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(outp[0]);
  ::close(errp[0]);
  return res;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes. For 0x4b the high
  // half 4 gives "4" and the low half 11 gives "b".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace tavrin::test
