/*
 * Starts programs with a controlled environment, either to completion with their output captured
 * or in the background with output sent to files. Both ways prepare the argument and environment
 * arrays first, then fork and execve, and a program that cannot be started shows up as exit status
 * 127. Temporary directories, port selection and whole-file reads and writes support the tests
 * around them.
 */
#include "support/process.h"
#include "support/cloexec.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tavrin::testing {

namespace {

std::vector<std::string> buildEnv(const Env& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Only the first '=' separates, so "A=b=c" becomes A with the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) {
    if (v.empty()) all.erase(k);
    else all[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// The pointers borrow from v, which must stay alive and unchanged until execve. The null entry
// marks the end of the array.
std::vector<char*> cstrs(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/tavrin-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

RunResult run(const std::string& program, const std::vector<std::string>& args, const Env& env,
              std::chrono::seconds limit, const std::string& cwd) {
  int outp[2], errp[2];
  if (test::cloexecPipe(outp) != 0 || test::cloexecPipe(errp) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argvS{program};
  argvS.insert(argvS.end(), args.begin(), args.end());
  // Built before the fork, because allocating in the child could wait forever on a lock another
  // thread held at that moment.
  auto envS = buildEnv(env);
  auto argv = cstrs(argvS);
  auto envp = cstrs(envS);

  pid_t pid = fork();
  if (pid == 0) {
    // Descriptors made by dup2 do not inherit close-on-exec, so 1 and 2 stay open across execve.
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent holds a write end, its reads would never see end of file.
  close(outp[1]);
  close(errp[1]);
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Output read so far is kept, and the killed child is reaped below, which makes the status
      // -1.
      kill(pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted poll goes back to the deadline check.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

RunResult runTavrin(const std::vector<std::string>& args, const Env& env) { return run(TAVRIN_BINARY, args, env); }

Background::Background(const std::string& program, const std::vector<std::string>& args, const Env& env,
                       const std::string& outPath, const std::string& errPath) {
  std::vector<std::string> argvS{program};
  argvS.insert(argvS.end(), args.begin(), args.end());
  auto envS = buildEnv(env);
  auto argv = cstrs(argvS);
  auto envp = cstrs(envS);
  pid_ = fork();
  if (pid_ == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
}

Background::~Background() {
  // Once wait has reaped the child, its PID may belong to another process.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Background::signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

int Background::wait(std::chrono::milliseconds limit) {
  int st = 0;
  // On a timeout the process is left running and unreaped, so it can still be signalled or waited
  // for again.
  if (!eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, limit)) return -1;
  reaped_ = true;
  // Death by signal follows the shell's convention: SIGKILL, 9, gives 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int freeTCPPort() { return freePort(SOCK_STREAM); }

uint16_t freePort(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, which asks the kernel to pick a free one; getsockname then tells
  // which. Closing the socket releases it, so the port is not reserved for the caller.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

}  // namespace tavrin::testing
