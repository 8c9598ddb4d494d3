#pragma once
// A command runner for tests: records every command line ("program arg arg ...") and answers
// from scripted rules, so the exact commands of the interface and route code can be checked
// without touching the system. Installed for the object's lifetime.
#include <string>
#include <utility>
#include <vector>

#include "engine/iface.h"

namespace tavrin::testing {

class FakeRunner {
 public:
  FakeRunner() {
    prev_ = setCommandRunner([this](const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (auto& a : args) line += " " + a;
      lines.push_back(line);
      for (auto& [prefix, res] : rules_)
        if (line.compare(0, prefix.size(), prefix) == 0) return res;
      return CmdResult{true, ""};
    });
  }
  ~FakeRunner() { setCommandRunner(prev_); }
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;

  // Commands whose line starts with prefix end as given; the first matching rule wins, and a
  // command no rule matches succeeds without output.
  void on(std::string prefix, bool ok, std::string output = "") {
    rules_.emplace_back(std::move(prefix), CmdResult{ok, std::move(output)});
  }
  // Returns the lines recorded so far and starts a fresh record.
  std::vector<std::string> take() { return std::exchange(lines, {}); }

  std::vector<std::string> lines;

 private:
  std::vector<std::pair<std::string, CmdResult>> rules_;
  CommandRunner prev_;
};

}  // namespace tavrin::testing
