#pragma once
// The client's commands, one row each: the names it answers to, its lines in the usage banner,
// its usage error, the request its arguments make to the daemon's local API and how a
// successful reply prints. The dispatcher, the banner and the output are all read from here,
// so a new command is one row (and the daemon's endpoint it calls).
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/client.h"

namespace tavrin {

// A command line after the "-j" option: Args[0] is the command as typed.
using Args = std::vector<std::string>;

// The one request of a command to the daemon.
struct ApiCall {
  const char* method;
  const char* path;
  std::optional<Body> body;  // none: a request without a body
};

struct Command {
  // The command's name, then its aliases.
  std::vector<std::string_view> names = {};
  // Its lines in the usage banner, exactly as printed; empty when the banner does not list it.
  std::string_view banner = {};
  // What a command line that does not fit prints after "error: " before ending with status 1.
  std::string_view usage = {};
  // A command of the daemon's API: the request the arguments make (none: they do not fit) and
  // what a successful reply prints in text form (JSON output prints the reply itself).
  std::optional<ApiCall> (*request)(const Args& args) = nullptr;
  void (*render)(const Args& args, const nlohmann::json& reply) = nullptr;
  // A command that runs without the daemon: its exit status (none: the arguments do not fit).
  std::optional<int> (*local)(const Args& args) = nullptr;
};

// Every command, in the banner's order.
const std::vector<Command>& commands();

// The command called name (exactly, names and aliases alike); null when there is none.
const Command* findCommand(std::string_view name);

// The usage banner: the heading with the version, each listed command's lines, the options.
std::string banner();

}  // namespace tavrin
