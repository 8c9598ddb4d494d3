#include "support/proc_counts.h"

#include <dirent.h>

#include <thread>

namespace tavrin::testing {
namespace {

int entries(const char* path) {
  DIR* d = opendir(path);
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

bool waitFor(auto done, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

int threadCount() { return entries("/proc/self/task"); }

// Not counting the descriptor of the directory stream that does the counting.
int fdCount() { return entries("/proc/self/fd") - 1; }

bool settlesTo(int threads, int fds, std::chrono::milliseconds wait) {
  return waitFor([&] { return threadCount() <= threads && fdCount() <= fds; }, wait);
}

bool threadsSettleTo(int threads, std::chrono::milliseconds wait) {
  return waitFor([&] { return threadCount() <= threads; }, wait);
}

}  // namespace tavrin::testing
