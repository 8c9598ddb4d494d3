// Measures the proxy against a baseline taken in the same run:
//   proxy_bench throughput [MiB per transfer] [rounds]
//     bytes per second through a SOCKS5 relay of our proxy vs a direct loopback TCP transfer
//     between the same sender and receiver; prints the ratio last.
//   proxy_bench relays [connections]
//     our proxy against haproxy in TCP mode, each in a process of its own: resident memory per
//     idle relay with that many held, a new relay's round trip while they are held, resident
//     memory after they closed against before them, and one bulk relay's throughput; ratios
//     ours/haproxy last.
//   proxy_bench idle [connections]
//     resident memory of a proxy process (a child running "proxy_bench serve") before and after
//     that many clients sit in idle relays, and after as many sit silent before their handshake.
// Everything runs on loopback; every loop is bounded in count and time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp.h"
#include "proxy/server.h"
#include "util/memory.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "proxy_bench: %s\n", what.c_str());
  std::exit(1);
}

// As far as allowed: root may go past the hard limit (tens of thousands of relays hold two
// descriptors each, in the proxy and here).
void raiseFdLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rlimit want{1 << 18, 1 << 18};
  if (rl.rlim_max < want.rlim_max && setrlimit(RLIMIT_NOFILE, &want) == 0) return;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

int listenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) die("listen");
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// A listener on a given loopback port, for a destination a relay was told about beforehand.
int listenLoopbackOn(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) die("listen");
  return fd;
}

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die(std::string("connect: ") + std::strerror(errno));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    b += w;
    n -= size_t(w);
  }
  return true;
}

bool recvAll(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

// SOCKS5 CONNECT to 127.0.0.1:port through the proxy on fd.
void socksHandshake(int fd, uint16_t port) {
  const unsigned char req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, (unsigned char)(port >> 8), (unsigned char)port};
  if (!sendAll(fd, req, sizeof req)) die("socks send");
  unsigned char reply[12];
  if (!recvAll(fd, reply, sizeof reply) || reply[3] != 0) die("socks reply");
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

struct Sample {
  double bytesPerSec;
  double cpuPerGB;  // CPU seconds of the whole process per 10^9 bytes moved
};

// One transfer of n bytes from a sender to a receiver that reads until end of stream; the
// sender's connection is made by connectFn. Returns bytes per second.
template <class ConnectFn>
Sample transfer(size_t n, ConnectFn connectFn) {
  uint16_t port;
  int lfd = listenLoopback(&port);
  std::atomic<size_t> received{0};
  std::thread receiver([&] {
    std::vector<char> buf(256 * 1024);
    size_t total = 0;
    // A connection that ends without a byte is a relay's readiness probe: the next one counts.
    for (int tries = 0; total == 0 && tries < 10; ++tries) {
      int c = ::accept(lfd, nullptr, nullptr);
      for (;;) {
        ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        total += size_t(r);
      }
      ::close(c);
    }
    received = total;
  });
  std::vector<char> chunk(256 * 1024, 'x');
  int fd = connectFn(port);  // set-up (a relay's start, a handshake) is not timed
  double cpu0 = cpuSeconds();
  auto start = Clock::now();
  size_t sent = 0;
  while (sent < n && Clock::now() - start < 60s) {
    size_t k = std::min(chunk.size(), n - sent);
    if (!sendAll(fd, chunk.data(), k)) die("send");
    sent += k;
  }
  ::shutdown(fd, SHUT_WR);
  receiver.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpuSeconds() - cpu0;
  ::close(fd);
  ::close(lfd);
  if (received != sent) die("short transfer");
  return Sample{double(sent) / secs, cpu / (double(sent) / 1e9)};
}

Sample median(std::vector<Sample> v) {
  std::sort(v.begin(), v.end(), [](const Sample& a, const Sample& b) { return a.bytesPerSec < b.bytesPerSec; });
  return v[v.size() / 2];
}

// A port that was free a moment ago, for a program that needs to be told where to listen.
uint16_t freePort() {
  uint16_t port;
  int fd = listenLoopback(&port);
  ::close(fd);
  return port;
}

// socat relaying one connection from 127.0.0.1:listenPort to 127.0.0.1:destPort: a reference
// for what a plain user-space relay achieves here. Returns its pid, or -1.
pid_t startSocat(uint16_t listenPort, uint16_t destPort) {
  std::string from = "TCP-LISTEN:" + std::to_string(listenPort) + ",bind=127.0.0.1,reuseaddr";
  std::string to = "TCP:127.0.0.1:" + std::to_string(destPort);
  pid_t pid = fork();
  if (pid == 0) {
    execlp("socat", "socat", "-b", "65536", from.c_str(), to.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

// Connects to a relay that may still be starting: retries refused attempts for up to 5 s.
int connectWhenUp(uint16_t port) {
  for (int i = 0; i < 250; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(20ms);
  }
  die("relay did not start");
}

bool haveSocat() { return std::system("command -v socat >/dev/null 2>&1") == 0; }

int throughput(size_t mib, int rounds) {
  auto ln = tavrin::listenTCP("tcp", "127.0.0.1:0");
  if (!ln) die(ln.error().message());
  tavrin::ListenerPtr listener = *ln;
  uint16_t proxyPort = listener->addr().port;
  std::thread server([listener] { tavrin::serveProxy(listener, tavrin::dialTCP); });

  size_t n = mib << 20;
  bool socat = haveSocat();
  std::vector<Sample> direct, relayed, socatRelayed;
  for (int i = 0; i < rounds; ++i) {
    direct.push_back(transfer(n, [](uint16_t port) { return connectLoopback(port); }));
    relayed.push_back(transfer(n, [proxyPort](uint16_t port) {
      int fd = connectLoopback(proxyPort);
      socksHandshake(fd, port);
      return fd;
    }));
    if (socat) {
      pid_t pid = -1;
      socatRelayed.push_back(transfer(n, [&pid](uint16_t port) {
        uint16_t relayPort = freePort();
        pid = startSocat(relayPort, port);
        return connectWhenUp(relayPort);
      }));
      int status;
      waitpid(pid, &status, 0);
    }
  }
  (void)listener->close();
  server.join();
  Sample d = median(direct), r = median(relayed);
  std::printf("%zu MiB per transfer, median of %d rounds\n", mib, rounds);
  std::printf("  direct loopback TCP (baseline)   %6.0f MB/s  %.2f CPU s/GB\n", d.bytesPerSec / 1e6, d.cpuPerGB);
  if (socat) {
    // socat runs in a process of its own, so its CPU is not in this process's count.
    std::printf("  socat relay (reference)          %6.0f MB/s\n", median(socatRelayed).bytesPerSec / 1e6);
  }
  std::printf("  through the proxy (SOCKS5)       %6.0f MB/s  %.2f CPU s/GB\n", r.bytesPerSec / 1e6, r.cpuPerGB);
  std::printf("ratio proxy/direct: %.2f\n", r.bytesPerSec / d.bytesPerSec);
  return 0;
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// User and system CPU seconds that process pid has used so far.
double processCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t at = stat.rfind(')');  // the command name may hold spaces; the fields follow it
  if (at == std::string::npos) return 0;
  std::istringstream fields(stat.substr(at + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long threadsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  return -1;
}

// The proxy under measurement: prints its port, serves until its standard input closes.
int serve() {
  tavrin::useFewAllocatorArenas();  // as the daemon does
  auto ln = tavrin::listenTCP("tcp", "127.0.0.1:0");
  if (!ln) die(ln.error().message());
  tavrin::ListenerPtr listener = *ln;
  std::printf("%u\n", unsigned(listener->addr().port));
  std::fflush(stdout);
  std::thread server([listener] { tavrin::serveProxy(listener, tavrin::dialTCP); });
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  (void)listener->close();
  server.join();
  std::_Exit(0);  // idle relays may still run; the measurement is over
}

int idle(const char* self, int conns) {
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) die("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    execl(self, self, "serve", nullptr);
    _exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  char buf[32] = {};
  ssize_t r = ::read(fromChild[0], buf, sizeof buf - 1);
  if (r <= 0) die("proxy child did not start");
  uint16_t proxyPort = uint16_t(std::atoi(buf));

  // An upstream that accepts and then just holds its connections.
  uint16_t upPort;
  int upfd = listenLoopback(&upPort);
  std::vector<int> upConns;
  std::atomic<bool> stop{false};
  std::thread upstream([&] {
    while (!stop) {
      pollfd p{upfd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(upfd, nullptr, nullptr);
      if (c >= 0) upConns.push_back(c);
    }
  });

  std::this_thread::sleep_for(300ms);
  long base = rssKiB(pid), baseThreads = threadsOf(pid);
  auto start = Clock::now();
  std::vector<int> clients;
  for (int i = 0; i < conns && Clock::now() - start < 60s; ++i) {
    int fd = connectLoopback(proxyPort);
    socksHandshake(fd, upPort);
    clients.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  long relays = rssKiB(pid), relayThreads = threadsOf(pid);

  // The same number again, connected but silent (each waits for its first byte).
  std::vector<int> silent;
  for (int i = 0; i < conns && Clock::now() - start < 60s; ++i) silent.push_back(connectLoopback(proxyPort));
  std::this_thread::sleep_for(1s);
  long both = rssKiB(pid), bothThreads = threadsOf(pid);

  for (int fd : clients) ::close(fd);
  for (int fd : silent) ::close(fd);
  ::close(toChild[1]);
  int status;
  waitpid(pid, &status, 0);
  stop = true;
  upstream.join();
  for (int fd : upConns) ::close(fd);
  ::close(upfd);

  std::printf("proxy process resident memory\n");
  std::printf("  no clients (baseline)            %6ld KiB  %5ld threads\n", base, baseThreads);
  std::printf("  %4zu idle relays                 %6ld KiB  %5ld threads  (%.1f KiB each)\n", clients.size(), relays,
              relayThreads, double(relays - base) / double(clients.size()));
  std::printf("  + %4zu silent clients            %6ld KiB  %5ld threads  (%.1f KiB each)\n", silent.size(), both,
              bothThreads, double(both - relays) / double(silent.size()));
  std::printf("ratio with idle relays/baseline: %.2f\n", double(relays) / double(base));
  return 0;
}


struct Child {
  pid_t pid = -1;
  int toChild = -1;  // closing it ends a "serve" child
};

// Our proxy in a child process ("proxy_bench serve"); its port.
uint16_t startOurs(const char* self, Child& c) {
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) die("pipe");
  c.pid = fork();
  if (c.pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    execl(self, self, "serve", nullptr);
    _exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  c.toChild = toChild[1];
  char buf[32] = {};
  ssize_t r = ::read(fromChild[0], buf, sizeof buf - 1);
  ::close(fromChild[0]);
  if (r <= 0) die("proxy child did not start");
  return uint16_t(std::atoi(buf));
}

// haproxy relaying every connection of listenPort to destPort, one process, TCP mode.
uint16_t startHaproxy(uint16_t destPort, int maxconn, Child& c) {
  uint16_t port = freePort();
  char path[] = "/tmp/proxy_bench_haproxy_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) die("mkstemp");
  std::string cfg = "global\n  maxconn " + std::to_string(maxconn + 100) +
                    "\n  nbthread 1\ndefaults\n  mode tcp\n  timeout connect 5s\n  timeout client 1h\n"
                    "  timeout server 1h\nlisten relay\n  bind 127.0.0.1:" + std::to_string(port) +
                    "\n  maxconn " + std::to_string(maxconn + 50) + "\n  server up 127.0.0.1:" + std::to_string(destPort) + "\n";
  if (::write(fd, cfg.data(), cfg.size()) != ssize_t(cfg.size())) die("write haproxy config");
  ::close(fd);
  c.pid = fork();
  if (c.pid == 0) {
    execlp("haproxy", "haproxy", "-db", "-q", "-f", path, nullptr);
    _exit(127);
  }
  ::close(connectWhenUp(port));
  ::unlink(path);
  return port;
}

void stopChild(Child& c) {
  if (c.toChild >= 0) {
    ::close(c.toChild);
  } else {
    kill(c.pid, SIGTERM);
  }
  int status;
  waitpid(c.pid, &status, 0);
}

struct RelayFigures {
  long baseKiB = 0, heldKiB = 0, afterKiB = 0;
  size_t held = 0;
  double roundTripMs = 0;  // one new relay's connect, handshake and echo with the others held
  double bulkBytesPerSec = 0;
  double bulkCpuPerGB = 0;  // CPU seconds of the relay's process per 10^9 bytes relayed
};

// Holds conns idle relays through the proxy on port (SOCKS5 when socks, to a destination of
// its own; otherwise the proxy relays to fixedDest, where the destination listens), then
// measures.
RelayFigures measureRelays(pid_t pid, uint16_t port, bool socks, int conns, uint16_t fixedDest = 0) {
  RelayFigures f;
  // The destination: accepts and holds.
  uint16_t upPort = fixedDest;
  int upfd = fixedDest ? listenLoopbackOn(fixedDest) : listenLoopback(&upPort);
  std::vector<int> upConns;
  std::atomic<bool> stop{false};
  std::atomic<size_t> accepted{0};
  std::thread upstream([&] {
    while (!stop) {
      pollfd p{upfd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(upfd, nullptr, nullptr);
      if (c < 0) continue;
      upConns.push_back(c);
      accepted++;
    }
  });
  auto open = [&](uint16_t dest) {
    int fd = connectLoopback(port);
    if (socks) socksHandshake(fd, dest);
    return fd;
  };
  std::this_thread::sleep_for(500ms);
  f.baseKiB = rssKiB(pid);
  auto start = Clock::now();
  std::vector<int> clients;
  for (int i = 0; i < conns && Clock::now() - start < 120s; ++i) clients.push_back(open(upPort));
  for (int i = 0; i < 500 && accepted < clients.size(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1s);
  f.heldKiB = rssKiB(pid);
  f.held = clients.size();
  if (socks) {  // a new relay while all of them are held: connect, handshake, one byte back
    uint16_t echoPort;
    int efd = listenLoopback(&echoPort);
    std::thread echo([efd] {
      int c = ::accept(efd, nullptr, nullptr);
      char b;
      if (c >= 0 && ::recv(c, &b, 1, 0) == 1) (void)sendAll(c, &b, 1);
      if (c >= 0) ::close(c);
    });
    auto t0 = Clock::now();
    int fd = open(echoPort);
    char b = 'x';
    if (!sendAll(fd, &b, 1) || !recvAll(fd, &b, 1)) die("probe relay");
    f.roundTripMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ::close(fd);
    echo.join();
    ::close(efd);
  }
  // Both ends close, as finished connections do; the relays see their ends and a sweep gives
  // memory back.
  for (int fd : clients) ::close(fd);
  stop = true;
  upstream.join();
  for (int fd : upConns) ::close(fd);
  ::close(upfd);
  std::this_thread::sleep_for(3s);
  f.afterKiB = rssKiB(pid);
  return f;
}

int relays(const char* self, int conns) {
  if (std::system("command -v haproxy >/dev/null 2>&1") != 0) die("relays needs haproxy: apt-get install haproxy");
  Child ours, ha;
  uint16_t oursPort = startOurs(self, ours);
  RelayFigures o = measureRelays(ours.pid, oursPort, true, conns);
  // haproxy relays to one fixed destination, which holds what it accepts.
  uint16_t upPort = freePort();
  uint16_t haPort = startHaproxy(upPort, conns, ha);
  RelayFigures h = measureRelays(ha.pid, haPort, false, conns, upPort);

  // One bulk relay each, 1 GiB, median of 5; ours and haproxy take turns, so that whatever else
  // loads the machine falls on both alike. Besides the throughput, the relay process's own CPU
  // per GB: on two cores the sender, the receiver and the relay compete for them.
  constexpr size_t kBulkBytes = size_t(1) << 30;
  std::vector<Sample> oursBulk, haBulk;
  std::vector<double> oursCpu, haCpu;
  stopChild(ha);
  for (int i = 0; i < 5; ++i) {
    double cpu0 = 0;
    oursBulk.push_back(transfer(kBulkBytes, [&](uint16_t port) {
      int fd = connectLoopback(oursPort);
      socksHandshake(fd, port);
      cpu0 = processCpuSeconds(ours.pid);
      return fd;
    }));
    oursCpu.push_back((processCpuSeconds(ours.pid) - cpu0) / (double(kBulkBytes) / 1e9));
    Child one;
    haBulk.push_back(transfer(kBulkBytes, [&](uint16_t port) {
      uint16_t p = startHaproxy(port, 10, one);
      int fd = connectLoopback(p);
      cpu0 = processCpuSeconds(one.pid);
      return fd;
    }));
    haCpu.push_back((processCpuSeconds(one.pid) - cpu0) / (double(kBulkBytes) / 1e9));
    stopChild(one);
  }
  stopChild(ours);
  o.bulkBytesPerSec = median(oursBulk).bytesPerSec;
  h.bulkBytesPerSec = median(haBulk).bytesPerSec;
  std::sort(oursCpu.begin(), oursCpu.end());
  std::sort(haCpu.begin(), haCpu.end());
  o.bulkCpuPerGB = oursCpu[oursCpu.size() / 2];
  h.bulkCpuPerGB = haCpu[haCpu.size() / 2];

  auto perRelay = [](const RelayFigures& f) { return double(f.heldKiB - f.baseKiB) / double(std::max<size_t>(f.held, 1)); };
  std::printf("relays held: ours %zu, haproxy %zu\n", o.held, h.held);
  std::printf("                         ours          haproxy (anchor)\n");
  std::printf("  resident, none       %7ld KiB   %7ld KiB\n", o.baseKiB, h.baseKiB);
  std::printf("  resident, held       %7ld KiB   %7ld KiB\n", o.heldKiB, h.heldKiB);
  std::printf("  per idle relay       %7.2f KiB   %7.2f KiB\n", perRelay(o), perRelay(h));
  std::printf("  after closing all    %7ld KiB   %7ld KiB  (ours %+ld KiB against none)\n", o.afterKiB, h.afterKiB,
              o.afterKiB - o.baseKiB);
  std::printf("  new relay, all held  %7.2f ms\n", o.roundTripMs);
  std::printf("  one bulk relay       %7.0f MB/s   %7.0f MB/s\n", o.bulkBytesPerSec / 1e6, h.bulkBytesPerSec / 1e6);
  std::printf("  its relay's CPU      %7.2f s/GB    %7.2f s/GB\n", o.bulkCpuPerGB, h.bulkCpuPerGB);
  std::printf("ratio per idle relay ours/haproxy: %.2f\n", perRelay(o) / std::max(perRelay(h), 0.01));
  std::printf("ratio bulk relay CPU per GB ours/haproxy: %.2f\n", o.bulkCpuPerGB / std::max(h.bulkCpuPerGB, 1e-6));
  std::printf("ratio bulk throughput ours/haproxy: %.2f\n", o.bulkBytesPerSec / h.bulkBytesPerSec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  raiseFdLimit();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "throughput") {
    size_t mib = argc > 2 ? size_t(std::atol(argv[2])) : 1024;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    return throughput(std::clamp<size_t>(mib, 1, 16384), std::clamp(rounds, 1, 9));
  }
  if (mode == "idle") return idle(argv[0], std::clamp(argc > 2 ? std::atoi(argv[2]) : 1000, 1, 5000));
  if (mode == "serve") return serve();
  if (mode == "relays") return relays(argv[0], std::clamp(argc > 2 ? std::atoi(argv[2]) : 10000, 1, 20000));
  std::fprintf(stderr, "usage: proxy_bench throughput [MiB] [rounds] | idle [connections] | relays [connections]\n");
  return 2;
}
