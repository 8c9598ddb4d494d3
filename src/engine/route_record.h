#pragma once
// The host routes the engine has put in the system's table, kept in a file as well as in
// memory. A host route through the LAN gateway outlives the process that added it (unlike the
// split routes, which go with the tunnel's interface), so a daemon that was killed leaves them
// behind; the record lets its next start take them down. The route that holds global IPv6 back
// while an exit is in use outlives the process too, and is recorded as the entry
// "2000::/3 - -". So does IPv4 forwarding, switched on while serving as an exit: the setting it
// had before is recorded as "net.ipv4.ip_forward 0 -" (or 1), under the owner
// kForwardingOwner, before forwarding changes, so that the next start puts it back.
//
// The file is input to a process running as root: it is read with a size limit, only when it
// is a regular file of our own that nobody else may write, and only when every entry is an
// address, a gateway address (or "-") and an interface name of sane form. Anything else is
// ignored whole, with a warning.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/route.h"
#include "util/error.h"
#include "util/mutex.h"

namespace tavrin {

// Bounds of the record file: a handful of routes per network, for any sane number of networks.
inline constexpr size_t kRouteRecordMaxEntries = 256;
inline constexpr size_t kRouteRecordMaxBytes = 32 * 1024;

// The record's entry for the IPv6 block route (kV6Block), and whether an entry is that one.
hostRoute v6BlockEntry();
bool isV6Block(const hostRoute& r);

// The owner of the forwarding entry: no interface has a name that long.
inline constexpr std::string_view kForwardingOwner = "net.ipv4.ip_forward";
// The record's entry for the IPv4 forwarding setting before serving ("0" or "1"; the value is
// the entry's gw), and whether an entry is that one.
hostRoute forwardingEntry(const std::string& before);
bool isForwarding(const hostRoute& r);

// The text of a record listing the routes (its first line says what the file is).
std::string formatRouteRecord(const std::vector<hostRoute>& routes);
// The routes listed by a record's text; an error (kind Malformed or TooLarge) when the text is
// not such a record, whole.
Result<std::vector<hostRoute>> parseRouteRecord(std::string_view text);
// Reads and parses the record file at path; NotFound when there is none.
Result<std::vector<hostRoute>> readRouteRecord(const std::string& path);

// The record of the routes one engine has in place, by owner (a tunnel's interface). Every
// change rewrites the file (atomically, mode 0600) before it returns, and an empty record
// removes it. With an empty path it keeps nothing.
class RouteRecord {
 public:
  explicit RouteRecord(std::string path = "");
  RouteRecord(const RouteRecord&) = delete;
  RouteRecord& operator=(const RouteRecord&) = delete;

  // Makes routes the owner's whole share of the record. Refuses, leaving the record as it was,
  // when the record would grow past kRouteRecordMaxEntries.
  Error set(const std::string& owner, std::vector<hostRoute> routes);

 private:
  Mutex mu_;  // a leaf lock: taken under a tunnel's lock, never around another
  const std::string path_;
  std::map<std::string, std::vector<hostRoute>> byOwner_ TAVRIN_GUARDED_BY(mu_);
};

// Takes down every route the record at path lists (the IPv6 block with sys.delV6Block), puts
// the forwarding setting it lists back (sys.restoreForwarding) and removes the record; warns on
// stderr about a record it cannot use. Returns how many entries the record listed.
size_t clearRecordedRoutes(const std::string& path, const SystemOps& sys = hostSystem());

}  // namespace tavrin
