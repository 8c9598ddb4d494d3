#pragma once
// The command dispatcher of the client: one command line per process.
#include <string>
#include <vector>

namespace tavrin {

// Runs one command line (the arguments after the program name); returns the exit status.
int dispatch(std::vector<std::string> args);

}  // namespace tavrin
