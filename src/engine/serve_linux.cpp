// Linux: sharing the device's connection with a mesh network through nftables. Each serving
// tunnel owns one table, "ip <tag>", holding input and forward chains that keep the tunnel's
// traffic to the internet and let only replies into the tunnel (accept policy, so traffic of
// others passes on to their own chains untouched) and a masquerade for the mesh range leaving
// through any interface but the tunnel. The table is written whole and swapped in by one `nft -f`
// transaction, so it is either all there or not at all. IPv4 forwarding is switched on with the
// first serving tunnel and put back as it was when the last one stops; the setting it had is in
// the route record before it changes, so that a start after a crash puts it back too. Plain code over the
// command runner, so it builds and is tested everywhere.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cmd_file.h"
#include "engine/iface.h"
#include "engine/ifname.h"
#include "engine/route.h"
#include "engine/route_record.h"
#include "net/addr.h"
#include "net/blocked_dest.h"
#include "util/fd.h"
#include "util/mutex.h"
#include "util/text.h"

namespace tavrin::linuxnet {
namespace {

constexpr std::string_view kTablePrefix = "tavrin-";

// A table tag of ours: the prefix, then the interface name.
bool ourTag(std::string_view s) {
  return s.substr(0, kTablePrefix.size()) == kTablePrefix && plainIfName(s.substr(kTablePrefix.size()));
}

struct Served {
  std::string dev, range;
};

// Global because what it guards is the host's, one for the process: the NAT tables and the one
// ip_forward switch that every tunnel's serving shares. Taken under a tunnel's lock; the route
// record's lock is taken inside it.
Mutex servingMu;
// By tag: the tables this process has in place.
std::map<std::string, Served> served TAVRIN_GUARDED_BY(servingMu);
// ip_forward as found when the first table went in.
std::optional<std::string> forwardBefore TAVRIN_GUARDED_BY(servingMu);
std::string forwardFile TAVRIN_GUARDED_BY(servingMu) = "/proc/sys/net/ipv4/ip_forward";

Result<std::string> readSmall(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sysError("open " + path, errno);
  char buf[32];
  ssize_t n;
  do n = ::read(fd.get(), buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n < 0) return sysError("read " + path, errno);
  return std::string(trimSpace(std::string_view(buf, static_cast<size_t>(n))));
}

Error writeSmall(const std::string& path, const std::string& value) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_TRUNC));
  if (!fd) return sysError("open " + path, errno);
  return writeAll(fd.get(), value + "\n", path);
}

Error missingNft() { return Error("sharing internet needs nftables: install the nftables package", ErrKind::NotFound); }

// What a failing nft said, as the next step to take where one is known.
Error nftFailure(const std::string& output) {
  std::string out(trimSpace(output));
  if (out.find("not supported") != std::string::npos)
    return Error("sharing internet needs nftables, which this kernel lacks: load the nf_tables module "
                 "(modprobe nf_tables) and install the nftables package: " + out);
  return Error("cannot set up sharing internet: nft: " + out);
}

// Runs `nft -f` over the text.
Error applyRuleset(const std::string& nft, const std::string& text) {
  auto res = runWithFile(nft, {"-f"}, text);
  if (!res) return Error("cannot set up sharing internet: " + res.error().message());
  return res->ok ? Error() : nftFailure(res->output);
}

void deleteTable(const std::string& nft, const std::string& tag) { shQuiet(nft, {"delete", "table", "ip", tag}); }

// Puts ip_forward back as it was once no table of ours is left, and then out of the record.
// When it cannot be written, the setting stays known here and in the record: a later serving
// keeps it rather than take our own "1" for it, and the next start tries again.
void putForwardingBack(RouteRecord& record) TAVRIN_REQUIRES(servingMu) {
  if (!served.empty() || !forwardBefore) return;
  if (writeSmall(forwardFile, *forwardBefore)) return;
  forwardBefore.reset();
  (void)record.set(std::string(kForwardingOwner), {});  // a stale entry only rewrites 0 or 1 again
}

}  // namespace

const std::string& nftPath() {
  static const std::string path = [] {
    for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft", "/bin/nft"})
      if (access(p, X_OK) == 0) return std::string(p);
    return std::string();
  }();
  return path;
}

std::string setForwardingFile(std::string path) {
  MutexLock lk(servingMu);
  return std::exchange(forwardFile, std::move(path));
}

std::string natRuleset(const std::string& dev, const std::string& range, const std::string& tag) {
  // What comes in on the tunnel may go to the internet only: the destinations every exit of
  // ours refuses (their IPv4 part; the table is IPv4 only) are refused at once, on the way
  // through and on the way into this host alike, except the mesh range on this host (the device's
  // own mesh address). The mesh range is never reached through the exit, whatever range the
  // network uses. From other interfaces only replies enter the tunnel. The chains' accepting
  // policy leaves every other packet to the chains of others.
  std::string refused;
  for (const Prefix& p : blockedRanges()) {
    if (!p.addr().is4()) continue;
    if (!refused.empty()) refused += ", ";
    refused += p.bits() == 32 ? p.addr().str() : p.str();
  }
  const std::string in = "iifname \"" + dev + "\"", notIn = "iifname != \"" + dev + "\"";
  const std::string out = "oifname \"" + dev + "\"", notOut = "oifname != \"" + dev + "\"";
  const std::string refuse = " reject with icmp type admin-prohibited\n";
  // Declaring the table first makes the delete that follows valid whether or not an older
  // version of it is in place; the whole file is one transaction.
  return "table ip " + tag + "\n" +
         "delete table ip " + tag + "\n" +
         "table ip " + tag + " {\n"
         "\tset refused {\n"
         "\t\ttype ipv4_addr; flags interval;\n"
         "\t\telements = { " + refused + " }\n"
         "\t}\n"
         "\tchain input {\n"
         "\t\ttype filter hook input priority 0; policy accept;\n"
         "\t\t" + in + " ip daddr != " + range + " ip daddr @refused" + refuse +
         "\t}\n"
         "\tchain forward {\n"
         "\t\ttype filter hook forward priority 0; policy accept;\n"
         "\t\t" + in + " ip daddr @refused" + refuse +
         "\t\t" + in + " ip daddr " + range + refuse +
         "\t\t" + in + " " + notOut + " accept\n"
         "\t\t" + notIn + " " + out + " ct state established,related accept\n"
         "\t\t" + notIn + " " + out + " drop\n"
         "\t}\n"
         "\tchain postrouting {\n"
         "\t\ttype nat hook postrouting priority 100; policy accept;\n"
         "\t\tip saddr " + range + " oifname != \"" + dev + "\" masquerade\n"
         "\t}\n"
         "}\n";
}

void restoreForwarding(const std::string& value) {
  MutexLock lk(servingMu);
  (void)writeSmall(forwardFile, value);
}

Error serveNAT(bool on, const std::string& dev, const std::string& cidr, const std::string& tag,
               RouteRecord& record) {
  MutexLock lk(servingMu);
  if (!on) {
    // Only a table this process made: nothing to run for a tunnel that never served.
    if (!served.erase(tag)) return {};
    if (!nftPath().empty()) deleteTable(nftPath(), tag);
    putForwardingBack(record);
    return {};
  }
  if (!plainIfName(dev) || !ourTag(tag))
    return Error("cannot share internet through the interface " + dev);
  auto prefix = parsePrefix(cidr);
  if (!prefix || !prefix->addr().is4()) return Error("cannot share internet for the range " + cidr + ": not an IPv4 range");
  const std::string range = prefix->masked().str();
  auto it = served.find(tag);
  if (it != served.end() && it->second.dev == dev && it->second.range == range) return {};
  if (nftPath().empty()) return missingNft();

  if (!forwardBefore) {
    auto before = readSmall(forwardFile);
    if (!before) return before.error().wrap("cannot read the IPv4 forwarding setting");
    if (auto err = record.set(std::string(kForwardingOwner), {forwardingEntry(*before)}))
      return err.wrap("cannot keep the IPv4 forwarding setting");
    forwardBefore = *before;
  }
  if (auto err = applyRuleset(nftPath(), natRuleset(dev, range, tag))) {
    if (it != served.end()) {
      deleteTable(nftPath(), tag);
      served.erase(it);
    }
    putForwardingBack(record);
    return err;
  }
  served[tag] = Served{dev, range};
  if (auto err = writeSmall(forwardFile, "1")) {
    deleteTable(nftPath(), tag);
    served.erase(tag);
    putForwardingBack(record);
    return err.wrap("cannot switch IPv4 forwarding on");
  }
  return {};
}

size_t clearServedTables() {
  const std::string& nft = nftPath();
  if (nft.empty()) return 0;
  CmdResult res = runCommand(nft, {"list", "tables"});
  if (!res.ok) return 0;
  std::vector<std::string> ours;
  std::string_view out = res.output;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = trimSpace(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    constexpr std::string_view head = "table ip ";
    if (line.substr(0, head.size()) != head) continue;
    std::string_view name = line.substr(head.size());
    if (ourTag(name)) ours.emplace_back(name);
  }
  for (const std::string& tag : ours) deleteTable(nft, tag);
  return ours.size();
}

}  // namespace tavrin::linuxnet
