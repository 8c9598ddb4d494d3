// The record of the engine's host routes: its text, the guarded reading of its file, the
// in-memory record that rewrites the file, and the clearing at start.
#include "engine/route_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "engine/ifname.h"
#include "net/addr.h"
#include "store/secfile.h"
#include "util/fd.h"

namespace tavrin {
namespace {

// Compared whole with a file's first line, so changing it makes the next start refuse records
// already on disk and leave their routes in place.
constexpr std::string_view kHeader = "tavrin host routes 1";
// The entry, or an error saying which part is wrong. Addresses keep the text they were added
// with, so that the removal names the route exactly as the addition did.
Result<hostRoute> checkedRoute(std::string_view dst, std::string_view gw, std::string_view dev) {
  // The two special entries are matched before the address checks, since neither name is a plain
  // address and parseIP would refuse it.
  if (dst == kV6Block) {
    if (!gw.empty() || !dev.empty())
      return Error("the IPv6 block names no gateway and no interface", ErrKind::Malformed);
    return v6BlockEntry();
  }
  // The gateway place carries the old setting, which clearRecordedRoutes hands to
  // sys.restoreForwarding; only "0" or "1" gets that far.
  if (dst == kForwardingOwner) {
    if ((gw != "0" && gw != "1") || !dev.empty())
      return Error("the forwarding setting is 0 or 1, with no interface", ErrKind::Malformed);
    return forwardingEntry(std::string(gw));
  }
  if (!parseIP(dst)) return Error("destination " + std::string(dst) + " is not an address", ErrKind::Malformed);
  if (!gw.empty() && !parseIP(gw))
    return Error("gateway " + std::string(gw) + " is not an address", ErrKind::Malformed);
  if (!plainIfName(dev))
    return Error("interface " + std::string(dev) + " is not an interface name", ErrKind::Malformed);
  return hostRoute{std::string(dst), std::string(gw), std::string(dev)};
}

// Keeps empty pieces, so a doubled space or a blank line shows up as an empty field. Empty input
// gives one empty piece, so the result has at least one element. The pieces point into s and must
// not outlive its text.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

void warn(const std::string& path, const std::string& why) {
  fprintf(stderr, "ignoring the route record %s: %s\n", path.c_str(), why.c_str());
  fflush(stderr);
}

}  // namespace

hostRoute v6BlockEntry() { return hostRoute{std::string(kV6Block), "", ""}; }

bool isV6Block(const hostRoute& r) { return r.dst == kV6Block; }

hostRoute forwardingEntry(const std::string& before) { return hostRoute{std::string(kForwardingOwner), before, ""}; }

bool isForwarding(const hostRoute& r) { return r.dst == kForwardingOwner; }

// An empty gateway or interface is written as "-", which keeps three fields on each line: no
// gateway through eth0 ends in " - eth0".
std::string formatRouteRecord(const std::vector<hostRoute>& routes) {
  std::string text(kHeader);
  text += '\n';
  for (const hostRoute& r : routes)
    text += r.dst + ' ' + (r.gw.empty() ? "-" : r.gw) + ' ' + (r.dev.empty() ? "-" : r.dev) + '\n';
  return text;
}

Result<std::vector<hostRoute>> parseRouteRecord(std::string_view text) {
  if (text.size() > kRouteRecordMaxBytes) return Error("larger than a route record may be", ErrKind::TooLarge);
  std::vector<std::string_view> lines = splitOn(text, '\n');
  // Empty text is one empty piece, gone after this, hence the check for no lines before lines[0]
  // is read. Only one trailing newline is forgiven; a further blank line fails as an entry.
  if (lines.back().empty()) lines.pop_back();  // the last line's newline
  if (lines.empty() || lines[0] != kHeader) return Error("not a route record", ErrKind::Malformed);
  if (lines.size() - 1 > kRouteRecordMaxEntries) return Error("more routes than a record holds", ErrKind::TooLarge);
  std::vector<hostRoute> routes;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = splitOn(lines[i], ' ');
    if (f.size() != 3 || f[0].empty() || f[1].empty() || f[2].empty())
      return Error("line " + std::to_string(i + 1) + " is not \"address gateway interface\"", ErrKind::Malformed);
    auto dash = [](std::string_view t) { return t == "-" ? std::string_view() : t; };
    bool special = f[0] == kV6Block || f[0] == kForwardingOwner;
    // An ordinary route must name an interface, so its "-" is not turned into an empty name but
    // goes to plainIfName as it stands.
    auto r = checkedRoute(f[0], dash(f[1]), special ? dash(f[2]) : f[2]);
    // One bad entry refuses the whole record, including the good entries before it.
    if (!r) return r.error().wrap("line " + std::to_string(i + 1));
    routes.push_back(std::move(*r));
  }
  return routes;
}

Result<std::vector<hostRoute>> readRouteRecord(const std::string& path) {
  // No following links and no waiting on a FIFO: what is there is read as it is, or not at all.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return sysError("open " + path, errno);
  struct stat st {};
  // Asked of the open descriptor, not the path, so the checks hold for the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return sysError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file", ErrKind::Malformed);
  // 022 is the write bit of group and others: mode 0644 passes, 0664 does not.
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return Error("owned by someone else or writable by others", ErrKind::Permission);
  std::string text;
  char buf[4096];
  // At exactly 32768 bytes it reads once more, to tell a full record from a longer one. The text
  // therefore stops at 36864 bytes at most, and parseRouteRecord refuses anything over the limit.
  while (text.size() <= kRouteRecordMaxBytes) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read " + path, errno);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return parseRouteRecord(text);
}

RouteRecord::RouteRecord(std::string path) : path_(std::move(path)) {}

Error RouteRecord::set(const std::string& owner, std::vector<hostRoute> routes) {
  MutexLock lk(mu_);
  // Clearing an owner that holds nothing leaves the file untouched.
  if (path_.empty() || (routes.empty() && !byOwner_.count(owner))) return {};
  // Changes go into a copy, so a refused entry or a failed write leaves byOwner_ as it was.
  std::map<std::string, std::vector<hostRoute>> next = byOwner_;
  if (routes.empty())
    next.erase(owner);
  else
    next[owner] = std::move(routes);
  std::vector<hostRoute> all;
  // The file holds the routes of all owners, so each change writes them all again, and the limit
  // counts them together; a route held by two owners counts twice.
  for (const auto& [o, rs] : next) {
    for (const hostRoute& r : rs) {
      // Never write what the next start would refuse to read.
      auto checked = checkedRoute(r.dst, r.gw, r.dev);
      if (!checked) return checked.error().wrap("cannot record the route to " + r.dst);
      all.push_back(std::move(*checked));
    }
  }
  if (all.size() > kRouteRecordMaxEntries)
    return Error("cannot record more than " + std::to_string(kRouteRecordMaxEntries) + " host routes");
  if (all.empty()) {
    // A file already gone is as good as removed.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return sysError("remove " + path_, errno);
  } else if (auto err = writeFileAtomic(path_, formatRouteRecord(all), 0600)) {
    return err;
  }
  // Memory follows only once the file has changed.
  byOwner_ = std::move(next);
  return {};
}

size_t clearRecordedRoutes(const std::string& path, const SystemOps& sys) {
  auto routes = readRouteRecord(path);
  if (!routes) {
    // No record is the ordinary case after a clean stop, so it gives no warning.
    if (routes.error().is(ErrKind::NotFound)) return 0;
    warn(path, routes.error().message());
  } else {
    for (const hostRoute& r : *routes) {
      if (isV6Block(r))
        sys.delV6Block();
      else if (isForwarding(r))
        sys.restoreForwarding(r.gw);
      else
        sys.delHostRoute(r.dst, r.gw, r.dev);
    }
  }
  // A record that could not be read is no use to anyone later either; the next routes the
  // engine adds start a new one.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) warn(path, sysError("remove " + path, errno).message());
  // Counts entries listed, not removals that worked: the calls above report no result.
  return routes ? routes->size() : 0;
}

}  // namespace tavrin
