#include "support/proc_counts.h"

#include "support/eventually.h"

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

}  // namespace

int threadCount() { return entries("/proc/self/task"); }

// Not counting the descriptor of the directory stream that does the counting.
int fdCount() { return entries("/proc/self/fd") - 1; }

bool settlesTo(int threads, int fds, std::chrono::milliseconds wait) {
  return eventually([&] { return threadCount() <= threads && fdCount() <= fds; }, wait);
}

bool threadsSettleTo(int threads, std::chrono::milliseconds wait) {
  return eventually([&] { return threadCount() <= threads; }, wait);
}

}  // namespace tavrin::testing
