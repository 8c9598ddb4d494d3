// The engine as a stand-alone process, for bench/engine/engine.sh: brings one tunnel up with
// the daemon's engine (address, MTU, mesh route and all), optionally more tunnels without
// peers, reports timings and memory, and keeps everything up until SIGINT or SIGTERM.
//
//   engine_tunnel KEY PORT IP PEER_KEY PEER_IP PEER_ENDPOINT [--extra N]
//
// IP is the mesh address in a /24. Prints "up_ms=" (the Up call), "rss_kb=" after all
// tunnels are up, then "ready".
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "store/state.h"

namespace {

using Clock = std::chrono::steady_clock;

long rssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrin;
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s KEY PORT IP PEER_KEY PEER_IP PEER_ENDPOINT [--extra N]\n", argv[0]);
    return 2;
  }
  int extra = 0;
  if (argc >= 9 && std::string(argv[7]) == "--extra") extra = std::atoi(argv[8]);
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto eng = newEngine();
  std::vector<Network> nets(size_t(1 + extra));
  nets[0].ID = "0000000000000000";
  nets[0].PrivateKey = argv[1];
  nets[0].ListenPort = std::atoi(argv[2]);
  Peer peer;
  peer.Name = "peer";
  peer.PublicKey = argv[4];
  peer.IP = argv[5];
  peer.Endpoint = argv[6];

  auto t0 = Clock::now();
  std::string ip = argv[3];
  std::string cidr = ip.substr(0, ip.rfind('.')) + ".0/24";
  if (Error err = eng->Up(nets[0], ip, 24, cidr, {peer})) {
    std::fprintf(stderr, "up: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("up_ms=%.1f\n", msSince(t0));
  for (int i = 1; i <= extra; i++) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", i);
    nets[size_t(i)].ID = id;
    nets[size_t(i)].PrivateKey = Secret(genKeypair()->first);
    std::string mesh = "10.79." + std::to_string(i) + ".";
    if (Error err = eng->Up(nets[size_t(i)], mesh + "1", 24, mesh + "0/24", {})) {
      std::fprintf(stderr, "up %d: %s\n", i, err.message().c_str());
      return 1;
    }
  }
  std::printf("rss_kb=%ld\nready\n", rssKb());
  std::fflush(stdout);
  int sig;
  sigwait(&sigs, &sig);
  for (auto& n : nets) eng->Down(n);
  return 0;
}
