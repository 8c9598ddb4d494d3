#pragma once
// The daemon: its one record and lock, start-up and shutdown, the state file's save, and the
// token file that lets local programs call its API.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "engine/lockdown.h"
#include "store/settings.h"
#include "store/state.h"
#include "store/status.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/secret.h"

namespace tavrin {

class proxyMode;
struct proxyHost;

struct Daemon {
  // The daemon's one lock: the API's handlers and the sync loop take it for each request and
  // pass; it is taken before every other lock of the process.
  Mutex mu;
  Store store TAVRIN_GUARDED_BY(mu);
  std::unique_ptr<Engine> eng TAVRIN_GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<NetStatus>> stat TAVRIN_GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<proxyMode>> pm TAVRIN_GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<proxyHost>> ph TAVRIN_GUARDED_BY(mu);
  std::optional<std::map<std::string, std::shared_ptr<NetStatus>>> gone TAVRIN_GUARDED_BY(mu);
  // Lockdown's firewall (tests give another), the record of its rules ("" for none), and the
  // rules in place; see daemon/lockdown.h.
  lockdown::Firewall firewall;
  std::string lockdownRecord;
  std::optional<lockdown::Allowances> lockdownHeld TAVRIN_GUARDED_BY(mu);
  Secret token;  // set before the API serves, then only read
  // The sync loop's clock (steady); tests start it near zero.
  std::chrono::steady_clock::time_point (*now)() = std::chrono::steady_clock::now;

  // The network's status record, created on first need.
  NetStatus& status(const Network& n) TAVRIN_REQUIRES(mu);
};

// The name of a network's tunnel interface: "tv" and the first six characters of its ID.
std::string interfaceName(const std::string& id);

// Writes the state file. A failure's message names the file's trouble and what to do about it;
// the caller keeps memory and the file alike (the change is undone, or the state shows it).
[[nodiscard]] Error saveState(const Daemon& d) TAVRIN_REQUIRES(d.mu);

// Runs the daemon until SIGINT or SIGTERM.
Error runDaemon();

// The API token: reuses a token file of at least 32 characters (trimmed),
// otherwise writes a fresh 48-hex-digit token.
Result<Secret> ensureToken();

// Gives the token file and its directory to group "admin" when running as
// root and the group exists, else makes the file private to its owner.
void fixTokenPerms(const std::string& path);

}  // namespace tavrin
