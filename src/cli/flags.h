#pragma once
// The flag parser of the command line's sub-commands.
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {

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

}  // namespace tavrin
