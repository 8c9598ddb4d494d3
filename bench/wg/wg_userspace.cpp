// Runs one of our WireGuard devices the way wireguard-go runs in the foreground: a TUN
// interface of the given name, configured through /var/run/wireguard/<name>.sock with the
// standard wg tool, until SIGINT or SIGTERM. For benchmarks against the reference.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "tun/tun.h"
#include "wg/device.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s INTERFACE-NAME\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // device threads inherit the mask

  auto tun = tavrin::createTun(argv[1], 1420);
  if (!tun) {
    fprintf(stderr, "error: %s\n", tun.error().message().c_str());
    return 1;
  }
  auto dev = tavrin::wg::Device::create(std::move(*tun), tavrin::wg::createUdpTransport(),
                                        tavrin::wg::prefixLogger("(wg_userspace) "));
  if (!dev) return 1;
  if (auto err = (*dev)->up(); err) {
    fprintf(stderr, "error: %s\n", err.message().c_str());
    return 1;
  }
  if (auto err = (*dev)->serveUapi(argv[1]); err) {
    fprintf(stderr, "error: %s\n", err.message().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  (*dev)->close();
  return 0;
}
