#pragma once
// The real daemon in a temporary state directory on a free loopback port.
// As root it runs as an unprivileged user (with TAVRIN_NOROOT), so that it
// can never touch the host's interfaces or routes.
#include <signal.h>

#include <memory>
#include <string>

#include "support/process.h"

namespace tavrin::testing {

// When the test has failed, dropping it prints the end of what the daemon wrote.
class DaemonProcess {
 public:
  DaemonProcess();
  ~DaemonProcess();

  Env env() const;
  const std::string& state() const { return state_; }
  const std::string& addr() const { return addr_; }
  std::string out() const;
  std::string err() const;
  std::string token() const;

  // Starts the daemon and waits for its start-up line.
  bool start(const Env& extra = {});
  // Sends sig (SIGTERM unless told), and the exit status (-1 when it did not end in time).
  int stop(int sig = SIGTERM);
  // Runs the command line against this daemon, with the daemon's rights.
  RunResult cli(const std::vector<std::string>& args) const;

 private:
  TempDir dir_;
  std::string state_;
  std::string addr_;
  std::unique_ptr<Background> proc_;
};

}  // namespace tavrin::testing
