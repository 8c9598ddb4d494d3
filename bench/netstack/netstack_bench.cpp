// The processes of bench/netstack/run.sh. Each prints "ready" once it is up and runs until
// SIGTERM or SIGINT.
//
//   netstack_bench proxy <private key> <listen port> <mesh ip> <cidr> <proxy port> <peer key> <peer ip> <peer endpoint>
//       a proxy-mode tunnel with one peer and its local proxy on 127.0.0.1:<proxy port>
//   netstack_bench adapter <ifname> <private key> <listen port> <peer key> <peer ip> <peer endpoint>
//       our WireGuard device over a kernel TUN interface (the caller gives it its address)
//   netstack_bench hold-server <ip:port>
//       accepts TCP connections and keeps them open
//   netstack_bench http-server <ip:port> <bytes>
//       answers every HTTP request with <bytes> zero bytes, from a thread per connection
//   netstack_bench idle-clients <proxy ip:port> <destination host:port> <count>
//       opens <count> connections through a SOCKS5 proxy and keeps them open
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp.h"
#include "proxy/mode.h"
#include "proxy/socks_client.h"
#include "tun/tun.h"
#include "wg/device.h"
#include "wg/udp.h"

using namespace tavrin;

namespace {

void blockStopSignals(sigset_t& set) {
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ready() {
  printf("ready\n");
  fflush(stdout);
}

int fail(const std::string& what) {
  fprintf(stderr, "netstack_bench: %s\n", what.c_str());
  return 1;
}

Peer peerOf(const std::string& key, const std::string& ip, const std::string& endpoint) {
  Peer p;
  p.PublicKey = key;
  p.IP = ip;
  p.Endpoint = endpoint;
  return p;
}

int runProxy(char** a, const sigset_t& stop) {
  auto pm = newProxyMode(a[0], atoi(a[1]), a[2], a[3], atoi(a[4]));
  if (!pm) return fail(pm.error().message());
  if (Error err = (*pm)->syncPeers({peerOf(a[5], a[6], a[7])})) return fail(err.message());
  ready();
  int sig;
  sigwait(&stop, &sig);
  (*pm)->close();
  return 0;
}

int runAdapter(char** a, const sigset_t& stop) {
  auto tun = createTun(a[0], 1280);
  if (!tun) return fail(tun.error().message());
  auto dev = wg::Device::create(std::move(*tun), wg::createUdpTransport(), wg::prefixLogger("(bench) "));
  if (!dev) return fail(dev.error().message());
  auto priv = hexKey(a[1]);
  auto peer = hexKey(a[3]);
  if (!priv || !peer) return fail("bad key");
  if (Error err = (*dev)->set("private_key=" + *priv + "\nlisten_port=" + a[2] + "\n")) return fail(err.message());
  if (Error err = (*dev)->up()) return fail(err.message());
  std::string conf = "public_key=" + *peer + "\nallowed_ip=" + std::string(a[4]) + "/32\nendpoint=" + a[5] +
                     "\npersistent_keepalive_interval=25\n";
  if (Error err = (*dev)->set(conf)) return fail(err.message());
  ready();
  int sig;
  sigwait(&stop, &sig);
  (*dev)->close();
  return 0;
}

int runHoldServer(char** a, const sigset_t& stop) {
  auto ln = listenTCP("tcp", a[0]);
  if (!ln) return fail(ln.error().message());
  ListenerPtr l = *ln;
  std::vector<ConnPtr> held;
  std::thread acceptor([&] {
    for (;;) {
      auto c = l->accept();
      if (!c) return;
      held.push_back(std::move(*c));
    }
  });
  ready();
  int sig;
  sigwait(&stop, &sig);
  (void)l->close();
  acceptor.join();
  return 0;
}

// Reads the request head, then sends the response; one request per connection.
void serveHttp(ConnPtr c, uint64_t bytes) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    auto n = c->read(buf, sizeof buf);
    if (!n || *n == 0) return;
    head.append(buf, *n);
  }
  std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\nConnection: close\r\n\r\n";
  if (c->write(resp.data(), resp.size())) return;
  static const std::vector<char> zeros(1 << 16);
  for (uint64_t left = bytes; left > 0;) {
    size_t n = size_t(std::min<uint64_t>(left, zeros.size()));
    if (c->write(zeros.data(), n)) return;
    left -= n;
  }
  (void)c->closeWrite();
  (void)c->read(buf, sizeof buf);  // until the client closes
}

int runHttpServer(char** a, const sigset_t& stop) {
  auto ln = listenTCP("tcp", a[0]);
  if (!ln) return fail(ln.error().message());
  uint64_t bytes = strtoull(a[1], nullptr, 10);
  ListenerPtr l = *ln;
  std::thread acceptor([l, bytes] {
    for (;;) {
      auto c = l->accept();
      if (!c) return;
      std::thread([conn = std::move(*c), bytes]() mutable { serveHttp(std::move(conn), bytes); }).detach();
    }
  });
  ready();
  int sig;
  sigwait(&stop, &sig);
  (void)l->close();
  acceptor.join();
  return 0;
}

int runIdleClients(char** a, const sigset_t& stop) {
  std::string proxy = a[0], dest = a[1];
  int count = atoi(a[2]);
  std::vector<ConnPtr> conns;
  for (int i = 0; i < count; i++) {
    auto c = dialTCP(Context::withTimeout(Context(), std::chrono::seconds(30)), "tcp", proxy);
    if (!c) return fail(c.error().message());
    if (Error err = socks5Connect(**c, dest)) return fail("connection " + std::to_string(i) + ": " + err.message());
    conns.push_back(std::move(*c));
  }
  ready();
  int sig;
  sigwait(&stop, &sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  blockStopSignals(stop);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "proxy" && argc == 10) return runProxy(argv + 2, stop);
  if (mode == "adapter" && argc == 8) return runAdapter(argv + 2, stop);
  if (mode == "hold-server" && argc == 3) return runHoldServer(argv + 2, stop);
  if (mode == "http-server" && argc == 4) return runHttpServer(argv + 2, stop);
  if (mode == "idle-clients" && argc == 5) return runIdleClients(argv + 2, stop);
  fprintf(stderr, "usage: see the top of bench/netstack/netstack_bench.cpp\n");
  return 2;
}
