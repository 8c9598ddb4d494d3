#include "util/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/fd.h"

extern char** environ;

namespace tavrin {
namespace {

// A pipe whose ends are not inherited by programs other threads start meanwhile, where the
// system can say so at creation (Linux); elsewhere the flag follows at once.
bool cloexecPipe(int p[2]) {
#ifdef __linux__
  return ::pipe2(p, O_CLOEXEC) == 0;
#else
  if (::pipe(p) != 0) return false;
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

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

// The one owner of a started child: waits for it exactly once, on whatever path leaves the
// function that started it, so no child is ever left a zombie.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() { (void)wait(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The raw wait status, or -1 when waiting failed; later calls return the first answer.
  int wait() {
    if (pid_ > 0) {
      int st = 0;
      pid_t w;
      do {
        w = waitpid(pid_, &st, 0);
      } while (w < 0 && errno == EINTR);
      status_ = w == pid_ ? st : -1;
      pid_ = -1;
    }
    return status_;
  }

 private:
  pid_t pid_;
  int status_ = -1;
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

}  // namespace

ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args) {
  ProcessResult res;
  if (program.empty() || program[0] != '/') {
    res.startError = program + ": not an absolute path";
    return res;
  }
  int p[2];
  if (!cloexecPipe(p)) {
    res.startError = std::string("pipe: ") + strerror(errno);
    return res;
  }
  Fd rd(p[0]), wr(p[1]);

  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok() || !resetSignals(attr) ||
      posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(actions.get(), wr.get(), 1) != 0 ||
      posix_spawn_file_actions_adddup2(actions.get(), wr.get(), 2) != 0) {
    res.startError = "cannot prepare the program's start";
    return res;
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) {
    res.startError = strerror(rc);
    return res;
  }
  Child child(pid);
  res.started = true;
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
  int st = child.wait();
  res.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

std::string findOnPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return "";
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/bin:/usr/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

ProcessResult runOnPath(const std::string& name, const std::vector<std::string>& args) {
  std::string program = findOnPath(name);
  if (program.empty()) {
    ProcessResult res;
    res.startError = name + " not found on PATH";
    return res;
  }
  return runProgram(program, args);
}

namespace {

sigset_t stopSignals() {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  return sigs;
}

}  // namespace

void blockStopSignals() {
  sigset_t sigs = stopSignals();
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int waitForStopSignal() {
  sigset_t sigs = stopSignals();
  int sig = 0;
  while (sigwait(&sigs, &sig) != 0) {
  }
  return sig;
}

}  // namespace tavrin
