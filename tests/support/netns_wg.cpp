/*
 * Probes TCP connectivity between namespaces, with socat as both the echoing server and the
 * client. Every command goes through one shell helper that merges standard error into the output.
 */
#include "support/netns_wg.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/eventually.h"
#include "support/netns.h"

namespace tavrin::testing {

int shell(const std::string& line, std::string* out) {
  RunResult r = run("/bin/sh", {"-c", line + " 2>&1"});
  if (out) *out = r.out;
  return r.status;
}

std::string shellOut(const std::string& line) {
  std::string out;
  shell(line, &out);
  return out;
}

namespace {
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
}  // namespace

// At most five digits: PID 1234567 gives 34567.
std::string uniqueTag() { return std::to_string(getpid() % 100000); }

EchoServer::EchoServer(const Netns& ns) {
  proc_ = std::make_unique<Background>(
      "/usr/bin/ip",
      std::vector<std::string>{"netns", "exec", ns.name, "/usr/bin/socat",
                               "TCP-LISTEN:" + std::to_string(kPort) + ",reuseaddr,fork", "EXEC:/bin/cat"},
      Env{}, dir_ / "out", dir_ / "err");
  // The server starts in parallel, and a connection made before it listens would be refused.
  // Listening sockets are visible per namespace, so ss runs inside it.
  eventually([&] { return contains(shellOut(ns.exec("ss -Hltn sport = :" + std::to_string(kPort))), "LISTEN"); },
             std::chrono::seconds(2));
}

bool reaches(const Netns& from, const std::string& addr) {
  for (int i = 0; i < 5; i++) {
    std::string out;
    shell("printf roundtrip | " +
              from.exec("timeout 5 /usr/bin/socat -T 2 - TCP:" + addr + ":" + std::to_string(EchoServer::kPort) +
                        ",connect-timeout=2"),
          &out);
    // The match is exact, so an error message mixed into the output fails this try.
    if (out == "roundtrip") return true;
  }
  return false;
}

}  // namespace tavrin::testing
