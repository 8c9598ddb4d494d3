// The flag parser of the command line's sub-commands.
#include <cstdio>
#include <cstdlib>

#include "cli/flags.h"

namespace tavrin {

void FlagSet::addString(const std::string& name, std::string* target, std::string help) {
  // The target's present value becomes the default, so it must be set before this call. The
  // pointer is kept, so the target must outlive parsing.
  flags_[name] = Flag{target, std::move(help), *target};
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name + " string\n    \t" + f.help;
    if (!f.defaultValue.empty()) out += " (default \"" + f.defaultValue + "\")";
    out += "\n";
  }
  return out;
}

// Targets are written as their flags are reached, so a bad flag later on leaves earlier ones
// already changed.
int FlagSet::parse(const std::vector<std::string>& args, std::string& err) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or anything not starting with "-" ends the flags; "--" too.
    if (a.size() < 2 || a[0] != '-') return 0;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) return 0;
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err = "bad flag syntax: " + a;
      return 2;
    }
    std::string value;
    bool hasValue = false;
    // Splits at the first "=" only: "--name=a=b" sets name to "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto f = flags_.find(name);
    if (f == flags_.end()) {
      // Tested only after the lookup fails, so a registered flag called "help" or "h" would take
      // precedence.
      if (name == "help" || name == "h") return 1;
      err = "flag provided but not defined: -" + name;
      return 2;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        err = "flag needs an argument: -" + name;
        return 2;
      }
      // The next argument is taken whatever it looks like, even with a leading dash; the increment
      // keeps it from being read as a flag.
      value = args[++i];
    }
    *f->second.target = value;
  }
  return 0;
}

void FlagSet::parseOrExit(const std::vector<std::string>& args) {
  std::string err;
  switch (parse(args, err)) {
    case 0:
      return;
    case 1:
      fputs(usage().c_str(), stderr);
      exit(0);
    default:
      fprintf(stderr, "%s\n%s", err.c_str(), usage().c_str());
      exit(2);
  }
}

}  // namespace tavrin
