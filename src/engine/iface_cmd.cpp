// The command runners: programs started directly (never through a shell), their standard
// output and standard error captured through one pipe so the two stay interleaved.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "engine/iface.h"
#include "util/fd.h"
#include "util/text.h"

extern char** environ;

namespace tavrin {
namespace {

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&a_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&a_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&a_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&a_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
  bool ok_ = false;
};

// The daemon blocks its shutdown signals in every thread to wait for them; a child must start
// with a clean mask and default dispositions, like any program started from a shell.
bool resetSignals(SpawnAttr& attr) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  return posix_spawnattr_setsigmask(attr.get(), &none) == 0 &&
         posix_spawnattr_setsigdefault(attr.get(), &defaults) == 0 &&
         posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
}

CmdResult systemRun(const std::string& program, const std::vector<std::string>& args) {
  CmdResult res;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return res;
  Fd rd(p[0]), wr(p[1]);

  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok() || !resetSignals(attr)) return res;
  if (posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(actions.get(), wr.get(), 1) != 0 ||
      posix_spawn_file_actions_adddup2(actions.get(), wr.get(), 2) != 0)
    return res;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ) != 0)
    return res;
  wr.reset();  // our copy of the write end would keep the pipe from ever reaching end of file

  char buf[4096];
  for (;;) {
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n > 0) {
      res.output.append(buf, size_t(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  res.ok = w == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return res;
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
