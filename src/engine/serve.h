#pragma once
// Serving as an exit: sharing this machine's connection with a mesh range through nftables and
// IPv4 forwarding on Linux (serve_linux.cpp); elsewhere serving is refused.
#include <cstddef>
#include <string>

#include "util/error.h"

namespace tavrin {

class RouteRecord;

// Refuses to serve as an exit (on) and does nothing for off.
Error serveNAT(bool on, const std::string& dev, const std::string& cidr, const std::string& tag,
               RouteRecord& record);

namespace linuxnet {
// The nftables program of this machine, or "" when there is none.
const std::string& nftPath();
// Shares the connection with the range cidr coming out of dev through the nftables table
// "ip <tag>" of our own, with IPv4 forwarding on; off removes the table and puts forwarding back
// as it was once no tunnel serves. The setting found is in record before forwarding changes,
// and leaves it once it is back.
Error serveNAT(bool on, const std::string& dev, const std::string& cidr, const std::string& tag,
               RouteRecord& record);
// Writes the IPv4 forwarding setting (the file of setForwardingFile).
void restoreForwarding(const std::string& value);
// The ruleset one `nft -f` runs to put (or replace) the table of a serving tunnel in place.
std::string natRuleset(const std::string& dev, const std::string& range, const std::string& tag);
// Deletes every table of ours ("ip tavrin-...") it finds; returns how many.
size_t clearServedTables();
// Tests: the file that holds the IPv4 forwarding switch; returns the previous one.
std::string setForwardingFile(std::string path);
}  // namespace linuxnet

}  // namespace tavrin
