#pragma once
// The local API client: the one request a command makes to the daemon, how its failures end
// the process, and the process-ending error line.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.h"

namespace tavrin {

// Writes "error: <message>" to standard error and ends the process with status 1.
[[noreturn]] void die(const std::string& message);

// The host name without a trailing ".local"; "device" when it cannot be read.
std::string hostname();

// A request body: members in the order given, texts or booleans.
using Body = std::vector<std::pair<std::string, std::variant<std::string, bool>>>;

struct CallOutcome {
  std::shared_ptr<nlohmann::json> reply;  // never null; an empty object when nothing could be decoded
  int status = 0;
  Error err;
};

// Makes the one request of a command to the daemon's local API.
CallOutcome localCall(const std::string& method, const std::string& path, const Body* body);

// Returns only when the call succeeded with a status below 300; otherwise
// reports the failure (as text or JSON) and ends the process with status 1.
using ReplyChecker = std::function<void(const CallOutcome&)>;
ReplyChecker makeReplyChecker(bool json);

}  // namespace tavrin
