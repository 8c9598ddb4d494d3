// fake-controller: the test controller as a program, for shell scripts, the
// demonstration and end-to-end tests that run in other processes or network
// namespaces.
//
//   fake-controller [--listen HOST:PORT] [--url-file PATH]
//
// Prints its base URL ("http://127.0.0.1:PORT") as the first line of standard
// output (and writes it to --url-file when given), then serves the controller
// protocol until SIGINT or SIGTERM. Plain HTTP: listen on loopback, or on an
// address inside a test's own network namespace.
//
// Scripting, all answering {"ok": true} or {"error": ...}:
//   POST /_control/network  {"id", "name"?, "cidr"?, "authorized"?, "derive_peers"?, "sync"?: {...}}
//        creates or updates a network; absent members keep their values.
//        "sync" keys are laid over every sync reply of the network (null removes a key).
//   POST /_control/device   {"network", "public_key", "authorized"?, "ip"?, "sync"?: {...}, "peer"?: {...}}
//        per-device adjustments: its own sync reply, its entry in the others' peer lists.
//   POST /_control/remove   {"network", "public_key"}   forgets a member (its syncs then get 401)
//   POST /_control/rule     {"path"?, "network"?, "method"?, "times"?, "status"?, "json"?: value,
//                            "raw"?: text, "content_type"?, "location"?, "headers"?: {...},
//                            "delay_ms"?, "hang"?}
//        a programmed reply; the newest matching rule answers. "status": 0 with
//        "delay_ms" slows the default answer down.
//   POST /_control/clear-rules
//   GET  /_control/requests[?path=/api/v1/sync]  {"requests": [{"method", "target", "path",
//                            "headers": [[name, value]...], "body", "network", "time"}]}
//   POST /_control/clear-requests
//   GET  /_control/members[?network=ID]  {"members": [{"network", "public_key", "name", "os",
//                            "token", "ip", "lan_ip", "listen_port", ...}]}
//   POST /_control/reset    drops everything
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "store/secfile.h"
#include "support/fake_controller.h"
#include "util/process.h"

int main(int argc, char** argv) {
  using tavrin::testing::FakeController;
  FakeController::Options opts;
  opts.controlEndpoints = true;
  std::string urlFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--listen" || a == "--url-file") && i + 1 < argc) {
      (a == "--listen" ? opts.listen : urlFile) = argv[++i];
    } else {
      std::fprintf(stderr, "usage: fake-controller [--listen HOST:PORT] [--url-file PATH]\n");
      return 2;
    }
  }

  tavrin::blockStopSignals();  // before any thread starts

  auto fc = FakeController::start(opts);
  if (!fc.ok()) {
    std::fprintf(stderr, "fake-controller: %s\n", fc.error().message().c_str());
    return 1;
  }
  std::string url = (*fc)->url();
  if (!urlFile.empty()) {
    if (auto err = tavrin::writeFileAtomic(urlFile, url + "\n", 0644)) {
      std::fprintf(stderr, "fake-controller: %s\n", err.message().c_str());
      return 1;
    }
  }
  std::printf("%s\n", url.c_str());
  std::fflush(stdout);

  (void)tavrin::waitForStopSignal();
  (*fc)->stop();
  return 0;
}
