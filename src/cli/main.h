#pragma once
// The command-line client: dispatcher, local API client, output and the boot
// service installer.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.h"

namespace tavrin {

inline constexpr const char* kDefaultController = "https://controller.ulmartavrin.net";

// Runs one command line (the arguments after the program name); returns the exit status.
int dispatch(std::vector<std::string> args);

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

// Indented JSON with keys ascending and one line feed, to standard output.
void printJSON(const nlohmann::json& value);

// Prints a successful reply of the command in args[0].
void printResult(const std::vector<std::string>& args, bool json, const nlohmann::json& reply);

// A flag set with the behaviour users know from Go-style tools: one or two
// dashes, "=value" or the next argument, the last occurrence wins.
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  void addString(const std::string& name, std::string* target, std::string help);
  // Parses args; a bad flag prints a message and the summary to standard error
  // and exits with status 2; a help request prints the summary and exits with 0.
  void parseOrExit(const std::vector<std::string>& args);
  // The same without exiting: 0 parsed, 1 help requested, 2 bad flag (message in err).
  int parse(const std::vector<std::string>& args, std::string& err);
  std::string usage() const;

 private:
  struct Flag {
    std::string* target;
    std::string help;
    std::string defaultValue;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
};

// Records argv[0] and the working directory at start, for the service installer.
void rememberStartPath(const std::string& argv0);
// The running executable's absolute, resolved path ("" when it cannot be found).
std::string executablePath();

// `tavrin service install|uninstall` for this platform's boot service.
Error service(const std::string& sub, const std::string& owner);

// Text escaped for XML character data.
std::string xmlEscape(const std::string& text);

// Where a boot service installer writes and which command it runs; tests point
// these at a temporary directory and a fake command.
struct ServiceTarget {
  std::string root;  // prefix for every file the installer writes ("" = the real paths)
};

// The launchd form (macOS) and the systemd form (Linux), both built everywhere.
Error serviceLaunchd(const std::string& sub, const std::string& exe, const ServiceTarget& t);
Error serviceSystemd(const std::string& sub, const std::string& exe, const ServiceTarget& t);

// The launchd property list for an executable path.
std::string launchdPlist(const std::string& exe);
// The systemd unit for an executable path.
std::string systemdUnit(const std::string& exe);

}  // namespace tavrin
