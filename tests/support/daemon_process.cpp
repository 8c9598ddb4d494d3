/*
 * Runs the daemon binary as a child process with its own state directory and loopback address, and
 * runs command lines against it with the same environment. Both go through program() and asUser(),
 * so under root they drop to the same unprivileged user. Output goes to two files, which start()
 * polls for the start-up line and the destructor prints after a failure.
 */
#include "support/daemon_process.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "support/failure_output.h"

namespace tavrin::testing {

namespace {

constexpr uid_t kNobody = 65534;

// The ids must equal kNobody, which the constructor makes owner of the directories; otherwise the
// daemon could not write its state.
std::vector<std::string> asUser(std::vector<std::string> args) {
  if (geteuid() != 0) return args;
  std::vector<std::string> out = {"--reuid=65534", "--regid=65534", "--clear-groups", TAVRIN_BINARY};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::string program() { return geteuid() == 0 ? "/usr/bin/setpriv" : TAVRIN_BINARY; }

}  // namespace

DaemonProcess::DaemonProcess() : state_(dir_ / "state"), addr_("127.0.0.1:" + std::to_string(freeTCPPort())) {
  std::filesystem::create_directories(state_);
  if (geteuid() == 0) {
    chown(dir_.path().c_str(), kNobody, kNobody);
    chown(state_.c_str(), kNobody, kNobody);
  }
}

DaemonProcess::~DaemonProcess() {
  // Stopping first lets the daemon finish writing before its output is printed.
  if (proc_) stop();
  printOutputIfFailed("tavrin daemon", {dir_ / "out", dir_ / "err"});
}

Env DaemonProcess::env() const { return {{"TAVRIN_STATE", state_}, {"TAVRIN_API", addr_}, {"TAVRIN_NOROOT", "1"}}; }
std::string DaemonProcess::out() const { return readFile(dir_ / "out"); }
std::string DaemonProcess::err() const { return readFile(dir_ / "err"); }
std::string DaemonProcess::token() const { return readFile(state_ + "/authtoken"); }

bool DaemonProcess::start(const Env& extra) {
  // Output left from an earlier run would already contain the awaited line and end the wait at
  // once.
  std::filesystem::remove(dir_ / "out");
  std::filesystem::remove(dir_ / "err");
  Env env = this->env();
  env.insert(extra.begin(), extra.end());
  proc_ = std::make_unique<Background>(program(), asUser({"daemon"}), env, dir_ / "out", dir_ / "err");
  return eventually([&] { return out().find("daemon running") != std::string::npos; });
}

int DaemonProcess::stop(int sig) {
  if (!proc_) return -1;
  proc_->signal(sig);
  int st = proc_->wait();
  proc_.reset();
  return st;
}

RunResult DaemonProcess::cli(const std::vector<std::string>& args) const {
  return run(program(), asUser(args), env());
}

}  // namespace tavrin::testing
