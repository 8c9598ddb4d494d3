/*
 * Resolves the agent's file locations and local API address from the environment: the state
 * directory is looked up on every call, the address only once.
 */
#include "store/settings.h"

#include <cstdlib>

namespace tavrin {

std::string stateDir() {
  const char* v = std::getenv("TAVRIN_STATE");
  return (v && *v) ? std::string(v) : std::string("/var/lib/tavrin");
}

const std::string& apiAddress() {
  static const std::string addr = [] {
    const char* v = std::getenv("TAVRIN_API");
    return (v && *v) ? std::string(v) : std::string("127.0.0.1:8744");
  }();
  return addr;
}

std::string tokenPath() { return stateDir() + "/authtoken"; }

}  // namespace tavrin
