// The system side shared by every platform: the command set this binary runs with, the exit
// serving hook of platforms that cannot share their connection, and the device's LAN address.
#include "engine/route.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin {

Error serveNAT(bool on, const std::string&, const std::string&, const std::string&) {
  if (on) return Error("sharing internet is supported on Linux servers only");
  return {};
}

const SystemOps& hostSystem() {
#ifdef __APPLE__
  return darwin::ops();
#else
  return linuxnet::ops();
#endif
}

std::string lanIP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(9);
  inet_pton(AF_INET, "198.51.100.1", &dst.sin_addr);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (local.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, buf, sizeof buf);
      else if (local.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, buf, sizeof buf);
      out = buf;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace tavrin
