// Linux: the preferred source address of the main table's IPv4 default route, read over
// rtnetlink (neither /proc/net/route nor a route lookup shows it without an exit's split routes
// getting in the way). Built on Linux only (cmake/folders.cmake).
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "engine/route.h"
#include "util/fd.h"

namespace tavrin::linuxnet {

namespace {

// A routing table is the kernel's, but a dump of a very large one is not read to its end: past
// this the answer is "none", and the caller falls back to its own rule.
constexpr size_t kMaxDumpBytes = 8u << 20;
constexpr uint32_t kSeq = 1;

struct DefaultRoute {
  bool found = false;
  uint32_t priority = std::numeric_limits<uint32_t>::max();
  std::string source;
};

// Weighs one route of the dump: an IPv4 unicast default route of the main table through dev.
void consider(const nlmsghdr* h, const std::string& dev, DefaultRoute& best) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
  const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
  if (r->rtm_family != AF_INET || r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) return;
  uint32_t table = r->rtm_table, priority = 0;
  int oif = 0;
  std::string source;
  int len = static_cast<int>(RTM_PAYLOAD(h));
  for (const rtattr* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    size_t size = RTA_PAYLOAD(a);
    const void* data = RTA_DATA(a);
    if (a->rta_type == RTA_TABLE && size == sizeof(uint32_t)) {
      std::memcpy(&table, data, sizeof table);
    } else if (a->rta_type == RTA_PRIORITY && size == sizeof(uint32_t)) {
      std::memcpy(&priority, data, sizeof priority);
    } else if (a->rta_type == RTA_OIF && size == sizeof(int)) {
      std::memcpy(&oif, data, sizeof oif);
    } else if (a->rta_type == RTA_PREFSRC && size == sizeof(in_addr)) {
      char text[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, data, text, sizeof text)) source = text;
    }
  }
  char name[IF_NAMESIZE] = {};
  if (table != RT_TABLE_MAIN || oif <= 0 || !if_indextoname(static_cast<unsigned>(oif), name) || dev != name) return;
  // The route with the lowest metric is the one the kernel uses, as /proc/net/route is read.
  if (best.found && priority >= best.priority) return;
  best = DefaultRoute{true, priority, source};
}

}  // namespace

std::string defaultRouteSource(const std::string& dev) {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return "";
  timeval wait{1, 0};  // the kernel answers at once; this only bounds a stuck socket
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  struct {
    nlmsghdr h;
    rtmsg r;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = kSeq;
  req.r.rtm_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return "";

  DefaultRoute best;
  alignas(nlmsghdr) char buf[16384];
  for (size_t total = 0; total < kMaxDumpBytes;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    total += static_cast<size_t>(n);
    // The walk NLMSG_OK/NLMSG_NEXT make, in unsigned sizes (the macros compare signed with
    // unsigned, which clang's warnings refuse).
    const size_t got = static_cast<size_t>(n);
    for (size_t off = 0, next = 0; off + sizeof(nlmsghdr) <= got; off = next) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf + off);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - off) break;
      next = off + NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != kSeq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return best.found ? best.source : "";
      if (h->nlmsg_type == NLMSG_ERROR) return "";
      if (h->nlmsg_type == RTM_NEWROUTE) consider(h, dev, best);
    }
  }
  return "";
}

}  // namespace tavrin::linuxnet
