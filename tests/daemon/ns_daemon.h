#pragma once
// Whole tavrin daemons in network namespaces, for the tests that run devices end to end: the
// daemon process with its state in a temporary directory, its command line, the scriptable
// controller and the forwarders that bring it onto each namespace's loopback.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/netns_wg.h"
#include "support/eventually.h"
#include "support/fake_controller.h"
#include "support/process.h"
#include "util/json.h"

namespace tavrin::testing {

inline const std::string kNet = "0123456789abcdef";
inline const std::string kCtl = "http://127.0.0.1:7000";
// The one address of "the internet" in the namespace tests.
inline const std::string kInternet = "198.51.100.20";

// Three namespaces in a row, near - mid - far, named by one letter each (e.g. "DXI"). near's only
// way out is mid: near has 10.<net>.1.2 on v<near>, mid 10.<net>.1.1 on v<mid><near>. mid's own
// default route goes on to far: mid 10.<net>.2.1 on v<mid><far>, far 10.<net>.2.2 on v<far>
// (interface names in lower case). far plays "the internet", with kInternet on its loopback.
struct NsRow {
  NsRow(const std::string& letters, int net);
  Netns near, mid, far;
  std::string nearIP, midIP;  // on the link between near and mid
  std::string failed;         // the first set-up command that failed, or empty
};

bool contains(const std::string& s, const std::string& part);

// A tavrin daemon inside a namespace, its state in a temporary directory. With asUser it runs
// as nobody (TAVRIN_NOROOT), as a daemon started by an ordinary user would. When the test has
// failed, dropping it prints the end of what the daemon wrote.
class NsDaemon {
 public:
  explicit NsDaemon(const Netns& ns, bool asUser = false);
  ~NsDaemon();
  NsDaemon(const NsDaemon&) = delete;
  NsDaemon& operator=(const NsDaemon&) = delete;

  Env env() const;
  // The next start runs the daemon with /dev/null bound over path in a mount namespace of its
  // own, as on a machine without that program.
  void hide(const std::string& path) { hidden_.push_back(path); }
  bool start();
  // SIGTERM, then the exit status (-1 when it was not running or did not end in 15 s).
  int stop();
  // SIGKILL, as a crash would end it: nothing of its own shutdown runs. True once it has ended.
  bool kill();
  RunResult cli(const std::vector<std::string>& args) const;
  // The status record of the network with the ID (the first one when empty), or null.
  Json network(const std::string& id = "") const;
  std::string field(const std::string& key, const std::string& id = "") const;
  bool join(const std::string& name, const std::string& id = kNet) const;
  std::string log() const;
  std::string statePath() const;
  std::string stateFile() const;
  int pid() const;

 private:
  const Netns& ns_;
  bool asUser_;
  TempDir dir_;
  std::string state_;
  std::unique_ptr<Background> proc_;
  std::vector<std::string> hidden_;
};

// A network of the scriptable controller with range 10.77.0.0/24 and extra sync keys.
FakeNetwork meshNetwork(Json sync);
// The scriptable controller started inside a namespace, listening on listen ("ip:port") there.
Result<std::unique_ptr<FakeController>> controllerOn(const Netns& ns, const std::string& listen);
// The public key of the network's member with that device name, or empty.
std::string memberKey(const FakeController& ctl, const std::string& net, const std::string& name);

std::string links(const Netns& ns);
std::string routes(const Netns& ns);
// The listening TCP sockets of a namespace, one "address:port" per line.
std::string listening(const Netns& ns);

// A plain-HTTP forwarder from the namespace's 127.0.0.1:7000 to the controller.
std::unique_ptr<Background> forwarder(const Netns& ns, const std::string& to, const TempDir& dir);

}  // namespace tavrin::testing
