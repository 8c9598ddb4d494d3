#pragma once
// Test support: temporary directories, running the real binary, free ports.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace tavrin::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

using Env = std::map<std::string, std::string>;  // an empty value unsets the variable

// Runs program with args and extra environment, waits at most `limit`.
RunResult run(const std::string& program, const std::vector<std::string>& args, const Env& env = {},
              std::chrono::seconds limit = std::chrono::seconds(60), const std::string& cwd = "");

// Runs the tavrin binary under test.
RunResult runTavrin(const std::vector<std::string>& args, const Env& env = {});

// A background process whose output goes to files; killed (by PID) when dropped.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& args, const Env& env,
             const std::string& outPath, const std::string& errPath);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Waits for the process to end; returns its exit status, or -1 after the limit.
  int wait(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A port on 127.0.0.1 for sockets of the type (SOCK_STREAM, SOCK_DGRAM) that nothing is bound
// to right now.
uint16_t freePort(int type);
// A TCP port on 127.0.0.1 that nothing listens on right now.
int freeTCPPort();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

}  // namespace tavrin::testing
