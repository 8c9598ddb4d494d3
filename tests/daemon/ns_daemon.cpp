/*
 * Launches the daemon as a child of `ip netns exec` and observes it from outside, through its
 * command line, its output files and its state file. env() hands the daemon and each later command
 * the same state directory and API address, so cli() reaches the process that start() launched;
 * network(), field() and join() all build on cli(). The free functions lay out the namespaces, put
 * the controller and its forwarder into them, and read links, routes and sockets with shell tools.
 */
#include "ns_daemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "support/failure_output.h"

namespace tavrin::testing {

using std::chrono::seconds;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

NsRow::NsRow(const std::string& letters, int net)
    : near(letters.substr(0, 1)), mid(letters.substr(1, 1)), far(letters.substr(2, 1)) {
  std::string lower = letters;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  const std::string n(1, lower[0]), m(1, lower[1]), f(1, lower[2]);
  const std::string prefix = "10." + std::to_string(net) + ".";
  nearIP = prefix + "1.2";
  midIP = prefix + "1.1";
  veth(near, "v" + n, nearIP + "/24", mid, "v" + m + n, midIP + "/24");
  veth(mid, "v" + m + f, prefix + "2.1/24", far, "v" + f, prefix + "2.2/24");
  for (const std::string& cmd : {"ip -n " + near.name + " route add default via " + midIP,
                                 "ip -n " + mid.name + " route add default via " + prefix + "2.2",
                                 "ip -n " + far.name + " addr add " + kInternet + "/32 dev lo"})
    if (failed.empty() && shell(cmd) != 0) failed = cmd;
}

NsDaemon::NsDaemon(const Netns& ns, bool asUser) : ns_(ns), asUser_(asUser) {
  state_ = dir_ / "state";
  mkdir(state_.c_str(), 0700);
  if (asUser_) {
    // User 65534 must be able to pass through the temporary directory to reach the state
    // directory, which stays at mode 0700 and therefore has to belong to that user.
    chmod(dir_.path().c_str(), 0755);
    chown(state_.c_str(), 65534, 65534);
  }
}

NsDaemon::~NsDaemon() {
  // The daemon is ended before its output is printed, so that its last lines are included.
  stop();
  printOutputIfFailed("tavrin daemon in " + ns_.name, {dir_ / "out", dir_ / "err"});
}

Env NsDaemon::env() const {
  Env e{{"TAVRIN_STATE", state_}, {"TAVRIN_API", "127.0.0.1:8744"}};
  if (asUser_) e["TAVRIN_NOROOT"] = "1";
  return e;
}

bool NsDaemon::start() {
  std::vector<std::string> args{"netns", "exec", ns_.name};
  if (asUser_) args.insert(args.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  if (!hidden_.empty()) {
    // `ip netns exec` already runs its command in a mount namespace of its own, with the
    // mounts of the machine as slaves: a bind made there stays there. exec keeps the PID.
    std::string script;
    // The binds are chained with &&, so one that fails keeps the daemon from being started at all.
    // The shell takes the argument after the script as $0, which is how the binary's path gets in.
    for (const std::string& p : hidden_) script += "mount --bind /dev/null '" + p + "' && ";
    args.insert(args.end(), {"/bin/sh", "-c", script + "exec \"$0\" daemon", TAVRIN_BINARY});
  } else {
    args.insert(args.end(), {TAVRIN_BINARY, "daemon"});
  }
  proc_ = std::make_unique<Background>("/usr/bin/ip", args, env(), dir_ / "out", dir_ / "err");
  // Ready means that a status command succeeds. On a timeout proc_ stays set, so stop() still ends
  // the process.
  return eventually([&] { return cli({"status"}).status == 0; }, seconds(10));
}

int NsDaemon::stop() {
  if (!proc_) return -1;
  proc_->signal(SIGTERM);
  int rc = proc_->wait(std::chrono::milliseconds(15000));
  proc_.reset();
  return rc;
}

bool NsDaemon::kill() {
  if (!proc_) return false;
  proc_->signal(SIGKILL);
  // Only a death by SIGKILL counts, reported as 128 + 9 = 137; a daemon that had already exited by
  // itself gives false.
  bool ended = proc_->wait(std::chrono::milliseconds(15000)) == 128 + SIGKILL;
  proc_.reset();
  return ended;
}

// No setpriv here: with asUser the command still runs as the test's own user and shares only the
// environment.
RunResult NsDaemon::cli(const std::vector<std::string>& args) const {
  std::vector<std::string> all{"netns", "exec", ns_.name, TAVRIN_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  return run("/usr/bin/ip", all, env(), seconds(30));
}

Json NsDaemon::network(const std::string& id) const {
  RunResult r = cli({"-j", "status"});
  // Parsing without exceptions turns empty or broken output into a non-object, hence null, so
  // callers can poll while the daemon is down.
  Json j = Json::parse(r.out, nullptr, false);
  if (!j.is_object() || !j.contains("networks") || !j["networks"].is_array()) return nullptr;
  for (const Json& n : j["networks"])
    if (id.empty() || (n.is_object() && n.value("id", "") == id)) return n;
  return nullptr;
}

// An absent network, a missing key and a value that is not a string all come back as "".
std::string NsDaemon::field(const std::string& key, const std::string& id) const {
  Json n = network(id);
  return n.is_object() && n.contains(key) && n[key].is_string() ? n[key].get<std::string>() : "";
}

bool NsDaemon::join(const std::string& name, const std::string& id) const {
  return cli({"join", id, "--controller", kCtl, "--name", name}).status == 0;
}

std::string NsDaemon::log() const { return readFile(dir_ / "out") + readFile(dir_ / "err"); }

std::string NsDaemon::statePath() const { return state_ + "/state.json"; }
std::string NsDaemon::stateFile() const { return readFile(statePath()); }

int NsDaemon::pid() const {
  // The daemon is exec'd by `ip netns exec`, so the child's PID is the daemon's.
  return proc_ ? proc_->pid() : -1;
}

FakeNetwork meshNetwork(Json sync) {
  FakeNetwork n;
  n.name = "mesh";
  n.cidr = "10.77.0.0/24";
  n.sync = std::move(sync);
  return n;
}

Result<std::unique_ptr<FakeController>> controllerOn(const Netns& ns, const std::string& listen) {
  // A socket belongs to the namespace it is created in, so the controller has to start while this
  // guard is alive.
  Inside in(ns);
  if (!in.ok()) return Error("cannot enter namespace " + ns.name);
  FakeController::Options o;
  o.listen = listen;
  return FakeController::start(o);
}

std::string memberKey(const FakeController& ctl, const std::string& net, const std::string& name) {
  for (const auto& m : ctl.members(net))
    if (m.name == name) return m.publicKey;
  return "";
}

// The second column keeps ip's punctuation, as in "lo:", so search it for a part of the name.
std::string links(const Netns& ns) { return shellOut("ip -n " + ns.name + " -o link show | cut -d' ' -f2"); }
std::string routes(const Netns& ns) { return shellOut("ip -n " + ns.name + " -4 route"); }
std::string listening(const Netns& ns) { return shellOut(ns.exec("ss -Htln") + " | awk '{print $4}' | sort"); }

std::unique_ptr<Background> forwarder(const Netns& ns, const std::string& to, const TempDir& dir) {
  return std::make_unique<Background>(
      "/usr/bin/ip",
      std::vector<std::string>{"netns", "exec", ns.name, "/usr/bin/socat",
                               "TCP-LISTEN:7000,bind=127.0.0.1,fork,reuseaddr", "TCP:" + to},
      Env{}, dir / ("fwd-" + ns.name), dir / ("fwd-err-" + ns.name));
}

}  // namespace tavrin::testing
