// The process-wide command runner: the system's programs through util/process unless a test
// swapped in its own.
#include "engine/command.h"

#include <memory>
#include <mutex>

#include "util/process.h"
#include "util/text.h"

namespace tavrin {
namespace {

CmdResult systemRun(const std::string& program, const std::vector<std::string>& args) {
  ProcessResult r = runProgram(program, args);
  return CmdResult{r.succeeded(), std::move(r.output)};
}

std::mutex runnerMu;
std::shared_ptr<const CommandRunner> runner;  // null: the real one

std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  line += ' ';
  for (size_t i = 0; i < args.size(); i++) {
    if (i) line += ' ';
    line += args[i];
  }
  return line;
}

}  // namespace

CommandRunner setCommandRunner(CommandRunner r) {
  std::lock_guard lk(runnerMu);
  auto prev = std::move(runner);
  runner = r ? std::make_shared<const CommandRunner>(std::move(r)) : nullptr;
  return prev ? *prev : CommandRunner();
}

CmdResult runCommand(const std::string& program, const std::vector<std::string>& args) {
  std::shared_ptr<const CommandRunner> r;
  {
    std::lock_guard lk(runnerMu);
    r = runner;
  }
  return r ? (*r)(program, args) : systemRun(program, args);
}

Error sh(const std::string& program, const std::vector<std::string>& args) {
  CmdResult res = runCommand(program, args);
  if (res.ok) return {};
  return Error(commandLine(program, args) + ": " + std::string(trimSpace(res.output)));
}

void shQuiet(const std::string& program, const std::vector<std::string>& args) {
  (void)runCommand(program, args);
}

}  // namespace tavrin
