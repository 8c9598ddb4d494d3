// Brings one tunnel up with the engine the daemon uses and prints "ok" or the error, then takes
// it down again. Run by the namespace tests as an unprivileged user, or with /dev/net/tun hidden.
#include <cstdio>

#include "engine/engine.h"
#include "store/state.h"

int main() {
  using namespace tavrin;
  auto keys = genKeypair();
  if (!keys) {
    std::printf("no key: %s\n", keys.error().message().c_str());
    return 1;
  }
  Network n;
  n.ID = "0123456789abcdef";
  n.PrivateKey = Secret(keys->first);
  auto eng = newEngine();
  Error err = eng->Up(n, "10.66.0.7", 24, "10.66.0.0/24", {});
  std::printf("%s\n", err ? err.message().c_str() : "ok");
  eng->Down(n);
  return 0;
}
