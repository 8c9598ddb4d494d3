#pragma once
// Moves this test process into a network namespace of its own with loopback
// up, so that fixed ports (the proxy-exit port, the local proxy ports from
// 18080) cannot collide with anything else on the machine. False without root.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tavrin::testing {

inline bool privateLoopback() {
#ifdef __linux__
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
#else
  return false;  // network namespaces are Linux's
#endif
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace tavrin::testing
