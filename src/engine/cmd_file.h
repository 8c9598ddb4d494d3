#pragma once
// Firewall programs read rulesets from files (`nft -f FILE`, `pfctl -f FILE`), and the command
// runner gives a program no standard input: the text goes into a private file for the command.
#include <string>
#include <string_view>
#include <vector>

#include "engine/iface.h"
#include "util/error.h"

namespace tavrin {

// Writes text to a new file only its owner can read, runs program with args and then the file's
// path through the command runner, and removes the file. An error only when the file could not
// be made; how the command went is in the result.
Result<CmdResult> runWithFile(const std::string& program, std::vector<std::string> args,
                              std::string_view text);

}  // namespace tavrin
