/*
 * Reads this process's own thread, descriptor and memory figures from /proc, and polls the first
 * two until they are at or below given limits.
 */
#include "support/proc_counts.h"

#include "support/eventually.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <thread>

namespace tavrin::testing {
namespace {

int entries(const char* path) {
  DIR* d = opendir(path);
  if (!d) return -1;
  int n = 0;
  // The dot test drops "." and ".."; the entries wanted here are named by number.
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

}  // namespace

int threadCount() { return entries("/proc/self/task"); }

// Not counting the descriptor of the directory stream that does the counting.
int fdCount() { return entries("/proc/self/fd") - 1; }

long residentKiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long size = 0, pages = -1;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &size, &pages) != 2) pages = -1;
    std::fclose(f);
  }
  // statm counts pages: with 4096-byte pages, 300 of them give 300 * 4 = 1200 KiB.
  return pages < 0 ? -1 : pages * (sysconf(_SC_PAGESIZE) / 1024);
}

long anonymousKiB() {
  std::ifstream f("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(f, line)) {
    // The label is 10 characters long; stol skips the padding after it and stops before the unit.
    if (line.rfind("Anonymous:", 0) == 0) return std::stol(line.substr(10));
  }
  return -1;
}

bool settlesTo(int threads, int fds, std::chrono::milliseconds wait) {
  return eventually([&] { return threadCount() <= threads && fdCount() <= fds; }, wait);
}

bool threadsSettleTo(int threads, std::chrono::milliseconds wait) {
  return eventually([&] { return threadCount() <= threads; }, wait);
}

}  // namespace tavrin::testing
