// The process-wide command runner: the system's programs through util/process unless a test
// swapped in its own.
#include "engine/command.h"

#include <memory>

#include "util/mutex.h"
#include "util/process.h"
#include "util/text.h"

namespace tavrin {
namespace {

CmdResult systemRun(const std::string& program, const std::vector<std::string>& args) {
  ProcessResult r = runProgram(program, args);
  return CmdResult{r.succeeded(), std::move(r.output)};
}

// Global because the runner is the process's: the engine's free functions (sh, shQuiet) reach
// it from any thread, and a test swaps it for the whole process. A leaf lock, held only to copy
// or swap the pointer, never while a command runs.
Mutex runnerMu;
std::shared_ptr<const CommandRunner> runner TAVRIN_GUARDED_BY(runnerMu);  // null: the real one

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
  MutexLock lk(runnerMu);
  auto prev = std::move(runner);
  runner = r ? std::make_shared<const CommandRunner>(std::move(r)) : nullptr;
  return prev ? *prev : CommandRunner();
}

CmdResult runCommand(const std::string& program, const std::vector<std::string>& args) {
  std::shared_ptr<const CommandRunner> r;
  {
    MutexLock lk(runnerMu);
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
