#pragma once
// Lockdown as the daemon keeps it: while any network that asks for it has an exit chosen, the
// firewall lets out only what the mesh and the device need (engine/lockdown.h), whatever state
// the exit is in; the rules in place are recorded in a file of the state directory, so that a
// start after a kill, a crash or a reboot puts them back before any tunnel comes up.
#include <string>

#include "daemon/daemon.h"
#include "engine/lockdown.h"
#include "util/error.h"
#include "util/mutex.h"

namespace tavrin {

// The network asks for lockdown and routes the internet through an exit (a device or "auto",
// resolved or not) in adapter mode.
bool lockdownEngaged(const Network& n);

// What the rules let out for the current networks: every tunnel interface, every peer endpoint
// of the networks' configurations, every controller's addresses on its port, the LAN.
lockdown::Allowances lockdownAllowances(Daemon& d) TAVRIN_REQUIRES(d.mu);

// Brings the firewall into line with the networks: the rules in place (and recorded) while any
// network is engaged, none otherwise. A failure shows in the engaged networks' status.
void keepLockdown(Daemon& d) TAVRIN_REQUIRES(d.mu);

// At start, before any tunnel: puts back the rules the record holds.
void restoreLockdown(Daemon& d) TAVRIN_REQUIRES(d.mu);

// Takes our rules away and forgets the record, with no daemon running (service removal).
void liftLockdown(const lockdown::Firewall& firewall, const std::string& recordFile);

// The same for this system's firewall and the daemon's state directory: `service uninstall`.
void liftLockdownAtServiceRemoval();

// The record's file in a state directory.
std::string lockdownRecordPath(const std::string& stateDir);

// The record's text, and back; decoding fails on anything but a record this code wrote.
std::string encodeAllowances(const lockdown::Allowances& a);
Result<lockdown::Allowances> decodeAllowances(const std::string& text);

}  // namespace tavrin
