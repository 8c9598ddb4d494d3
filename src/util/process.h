#pragma once
// Running another program to its end: started directly from an absolute path (never through a
// shell, so arguments stay words), standard input from /dev/null, standard output and standard
// error captured through one pipe so the two stay interleaved as written. No time limit.
#include <string>
#include <vector>

namespace tavrin {

struct ProcessResult {
  bool started = false;
  int status = -1;         // exit status; -1 when it did not exit normally (a signal ended it)
  std::string output;      // standard output and standard error together
  std::string startError;  // why it did not start; empty when it did

  bool succeeded() const { return started && status == 0; }
};

// Runs program, an absolute path, with args as separate words and this process's environment.
// The child starts with an empty signal mask and default dispositions whatever this process
// blocks or ignores, and it has been waited for when this returns.
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args);

// The absolute path of the first executable regular file called name in a directory of PATH
// ("/bin:/usr/bin" when PATH is unset); "" when there is none. Relative and empty entries of
// PATH are skipped, so nothing is ever found in the current directory.
std::string findOnPath(const std::string& name);

// runProgram on what findOnPath finds for name; when it finds nothing the result has not
// started and says "<name> not found on PATH".
ProcessResult runOnPath(const std::string& name, const std::vector<std::string>& args);

// For a main thread that ends the process on SIGINT or SIGTERM: blocks both before any other
// thread starts, so every thread inherits the mask and only waitForStopSignal() sees them (and
// signals arriving during the shutdown stay pending instead of ending the process half-way);
// ignores SIGPIPE, which writes to a departed peer would otherwise raise.
void blockStopSignals();
// Waits for SIGINT or SIGTERM, blocked by blockStopSignals(); returns the signal.
int waitForStopSignal();

}  // namespace tavrin
