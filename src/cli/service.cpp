// `tavrin service`: the rights check, the executable's path, and the choice
// of this platform's boot service.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "cli/service.h"
#include "util/text.h"

namespace tavrin {

namespace {

std::string& startArg0() {
  static std::string v;
  return v;
}
std::string& startDir() {
  static std::string v;
  return v;
}

}  // namespace

void rememberStartPath(const std::string& argv0) {
  startArg0() = argv0;
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf)) startDir() = buf;
}

std::string executablePath() {
  std::string given;
#ifdef __linux__
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) given.assign(buf, static_cast<size_t>(n));
#endif
  if (given.empty()) given = startArg0();
  if (given.empty()) return "";
  if (given[0] != '/') {
    if (given.size() > 2 && hasPrefix(given, "./")) given = given.substr(2);
    given = startDir() + "/" + given;
  }
  char resolved[PATH_MAX];
  if (realpath(given.c_str(), resolved)) return resolved;
  return given;
}

namespace {
// Set once by main before any command runs, then only read.
void (*serviceRemovedHook)() = nullptr;
}  // namespace

void onServiceRemoved(void (*afterRemoval)()) { serviceRemovedHook = afterRemoval; }

Error service(const std::string& sub, const std::string& owner) {
  (void)owner;  // only meaningful on platforms with per-user service owners
  if (geteuid() != 0) return Error("needs root/administrator rights (use sudo / an elevated prompt)");
  std::string exe = executablePath();
#ifdef __APPLE__
  Error err = serviceLaunchd(sub, exe, ServiceTarget{});
#else
  Error err = serviceSystemd(sub, exe, ServiceTarget{});
#endif
  if (!err && sub == "uninstall" && serviceRemovedHook) serviceRemovedHook();
  return err;
}

}  // namespace tavrin
