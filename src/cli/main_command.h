#pragma once
// Runs a system command found on PATH (the service managers), with no shell
// in between, collecting what it prints.
#include <string>
#include <vector>

#include "util/error.h"

namespace tavrin {

struct CommandResult {
  bool started = false;
  int status = -1;     // exit status; -1 when it did not end normally
  std::string output;  // standard output and standard error together
  std::string startError;
};

CommandResult runFromPath(const std::string& program, const std::vector<std::string>& args);

}  // namespace tavrin
