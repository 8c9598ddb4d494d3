#pragma once
// Lockdown: while a network sends the internet through an exit, nothing else leaves the device
// towards the internet, also while tavrin is not running. One firewall table of ours (nftables
// on Linux, a pf anchor on macOS) lets out only what the mesh and the device itself need and
// refuses the rest at once; it is replaced whole on every change and stays in the kernel when
// the process ends, so a kill or a crash leaves the block in place.
//
// lockdown_rules writes the rules as text; lockdown_apply hands them to the firewall program.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/addr.h"
#include "util/error.h"

namespace tavrin::lockdown {

// What stays reachable outside the tunnels while lockdown is on.
struct Allowances {
  std::vector<std::string> tunnels;   // our tunnels' interfaces: everything through them
  std::vector<IPPort> peers;          // the tunnels' own UDP to their peers' endpoints
  std::vector<IPPort> controllers;    // each controller's addresses on its port (TCP)
  std::vector<Prefix> lan;            // the subnets of the underlying default route

  bool operator==(const Allowances&) const = default;
};

// The nftables table, family inet (IPv4 and IPv6 in one).
inline constexpr std::string_view kNftTable = "tavrin-lockdown";
// The pf anchor: under com.apple/, which the system's own pf.conf evaluates, so that nothing in
// the user's pf.conf needs changing.
inline constexpr std::string_view kPfAnchor = "com.apple/tavrin.lockdown";

// The `nft -f` program that puts the table in place, replacing an earlier one in the same
// transaction: the block never has a gap. Fails on an interface name or address it cannot
// write safely.
Result<std::string> nftRuleset(const Allowances& allow);
// The `nft -f` program that takes the table away, whether it is there or not.
std::string nftRemoval();

// The rules of the pf anchor (loaded with `pfctl -a <anchor> -f -`); loopback is the loopback
// interface's name.
Result<std::string> pfRules(const Allowances& allow, std::string_view loopback = "lo0");
// The reference `pfctl -E` hands out (its "Token : N" line), which `pfctl -X N` gives back so
// that pf is switched off again only if nothing else holds it on; 0 when there is none.
uint64_t pfEnableToken(std::string_view pfctlOutput);


// Putting the rules in place and taking them away, one pair per platform, both built everywhere
// over the command runner. Applying replaces whatever rules of ours are there; removing takes
// away exactly our table or anchor (and, with pf, our reference that keeps it enabled) and
// nothing else.
Error applyNft(const Allowances& allow);
void removeNft();
// pf stays enabled while anyone holds a reference from `pfctl -E`; ours is kept in tokenFile, so
// that a later run, after a kill or a reboot, gives back exactly the one it took.
Error applyPf(const Allowances& allow, const std::string& tokenFile);
void removePf(const std::string& tokenFile);

// The firewall of the platform this binary was built for, or another (tests): apply puts the
// rules in place, replacing ours; remove takes exactly ours away.
struct Firewall {
  std::function<Error(const Allowances&)> apply;
  std::function<void()> remove;
};
// nftables on Linux; on macOS pf, its reference kept in stateDir.
Firewall hostFirewall(const std::string& stateDir);

}  // namespace tavrin::lockdown
