#pragma once
// Running the system's network commands. Every command goes through one process-wide runner, so
// tests can swap in a fake that records the command lines and scripts the answers.
#include <functional>
#include <string>
#include <vector>

#include "util/error.h"

namespace tavrin {

// How one command ended: ok only when it started and exited with status 0; output holds its
// standard output and standard error together, as written.
struct CmdResult {
  bool ok = false;
  std::string output;
};

using CommandRunner =
    std::function<CmdResult(const std::string& program, const std::vector<std::string>& args)>;

// Replaces the runner; an empty function puts back the real one. Returns the previous runner
// (empty when it was the real one).
CommandRunner setCommandRunner(CommandRunner runner);

// Runs program (an absolute path) with args as separate words, no shell, no time limit,
// through the current runner (by default runProgram of util/process.h).
CmdResult runCommand(const std::string& program, const std::vector<std::string>& args);

// Runs a command; on failure "<program> <args joined by blanks>: <trimmed output>".
Error sh(const std::string& program, const std::vector<std::string>& args);
// Runs a command and ignores how it went.
void shQuiet(const std::string& program, const std::vector<std::string>& args);

}  // namespace tavrin
