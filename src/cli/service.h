#pragma once
// `tavrin service install|uninstall`: the boot service of this platform, launchd on macOS and
// systemd on Linux, both forms built everywhere (service_darwin.cpp, service_linux.cpp).
#include <string>

#include "util/error.h"

namespace tavrin {

// Records argv[0] and the working directory at start, for the service installer.
void rememberStartPath(const std::string& argv0);
// The running executable's absolute, resolved path ("" when it cannot be found).
std::string executablePath();

// `tavrin service install|uninstall` for this platform's boot service.
Error service(const std::string& sub, const std::string& owner);

// What `service uninstall` does once the service (and so the daemon) is stopped and removed:
// the executable gives it, since what it undoes (lockdown's firewall rules) belongs to the
// daemon, which the client does not reach.
void onServiceRemoved(void (*afterRemoval)());

// Where a boot service installer writes and which command it runs; tests point
// these at a temporary directory and a fake command.
struct ServiceTarget {
  std::string root;  // prefix for every file the installer writes ("" = the real paths)
};

// The launchd form (macOS) and the systemd form (Linux), both built everywhere.
Error serviceLaunchd(const std::string& sub, const std::string& exe, const ServiceTarget& t);
Error serviceSystemd(const std::string& sub, const std::string& exe, const ServiceTarget& t);

// The launchd property list for an executable path.
std::string launchdPlist(const std::string& exe);
// The systemd unit for an executable path.
std::string systemdUnit(const std::string& exe);

}  // namespace tavrin
