// The executable: `tavrin daemon` runs the daemon, every other command line is the client's.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/client.h"
#include "cli/dispatch.h"
#include "cli/service.h"
#include "daemon/daemon.h"
#include "daemon/lockdown.h"
#include "util/memory.h"

int main(int argc, char** argv) {
  tavrin::rememberStartPath(argc > 0 ? argv[0] : "");
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t cmd = !args.empty() && args[0] == "-j" ? 1 : 0;
  if (cmd < args.size() && args[cmd] == "daemon") {
    // Connections come and go on short-lived threads: few heaps let a burst's memory go back.
    tavrin::useFewAllocatorArenas();
    if (auto err = tavrin::runDaemon()) tavrin::die(err.message());
    fflush(stdout);
    // Connection threads and the sync loop end with the process, not before it.
    _exit(0);
  }
  // Removing the boot service also lifts lockdown: nothing of ours is left to hold it.
  tavrin::onServiceRemoved(tavrin::liftLockdownAtServiceRemoval);
  int status = tavrin::dispatch(std::move(args));
  fflush(stdout);
  return status;
}
