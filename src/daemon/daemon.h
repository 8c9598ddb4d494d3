#pragma once
// The daemon: its one record and lock, start-up and shutdown, the token file
// that lets local programs call its API, and the process-wide settings.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "net/addr.h"
#include "store/settings.h"
#include "store/state.h"
#include "store/status.h"
#include "util/error.h"
#include "util/secret.h"

namespace tavrin {

class proxyMode;
struct proxyHost;

struct Daemon {
  std::mutex mu;
  Store store;
  std::unique_ptr<Engine> eng;
  std::map<std::string, std::shared_ptr<NetStatus>> stat;
  std::map<std::string, std::shared_ptr<proxyMode>> pm;
  std::map<std::string, std::shared_ptr<proxyHost>> ph;
  std::optional<std::map<std::string, std::shared_ptr<NetStatus>>> gone;
  Secret token;
  // The sync loop's clock (steady); tests start it near zero.
  std::chrono::steady_clock::time_point (*now)() = std::chrono::steady_clock::now;

  // The network's status record, created on first need.
  NetStatus& status(const Network& n);
};

// Writes the state file. A failure's message names the file's trouble and what to do about it;
// the caller keeps memory and the file alike (the change is undone, or the state shows it).
[[nodiscard]] Error saveState(const Daemon& d);

// Closes the network's proxy-mode tunnel and proxy-exit listener, if any.
void closeProxy(Daemon& d, const std::string& id);
// Closes the network's proxy-mode tunnel, its local proxy and a proxy-exit
// listener that runs over that tunnel.
void closeProxyClient(Daemon& d, const std::string& id);
// Creates the daemon's proxy maps.
void initProxy(Daemon& d);

// Brings a network into line with its configuration; every outcome is
// written into st. Called with d.mu held.
void apply(Daemon& d, Network& n, NetStatus& st, const Config& c);
// The status rows of a peer list, with each peer's statistics (keyed by its
// Base64 public key) and whether its last handshake is recent.
std::vector<PeerSt> peerRows(const std::vector<Peer>& peers, const std::map<std::string, PeerStat>& stats);
// The lowest local proxy port from 18080 up that no joined network has.
int64_t freeProxyPort(const Daemon& d);
// The proxy-mode side of apply, and proxy-exit hosting for adapter mode.
// `peers` is the working copy of the peer list that apply made.
void applyProxyMode(Daemon& d, Network& n, NetStatus& st, const Config& c, const std::vector<Peer>& peers);
void hostProxy(Daemon& d, Network& n, NetStatus& st, const Config& c, proxyMode* pm);

// The sync loop: a pass every 2 seconds, on a thread of its own, forever.
[[nodiscard]] Error startSyncLoop(Daemon& d);
// One sync of one network with its controller. Called with d.mu held.
void syncOne(Daemon& d, Network& n);

// What the loop keeps from one pass to the next.
struct LoopState {
  std::chrono::steady_clock::time_point previousStart;
  std::string lastLAN;
};
LoopState newLoopState(const Daemon& d);
// One pass of the loop (takes d.mu itself).
void loopPass(Daemon& d, LoopState& ls);

// The IPv4 addresses of the network's controller, as dotted quads, to pin outside an exit
// route. The last lookup that found any is remembered per host name, so a failed lookup keeps
// the previous addresses. Not locked: callers hold the daemon's lock.
std::vector<std::string> controllerPins(const Network& n);

using HostLookup = std::function<Result<std::vector<IP>>(const std::string& host)>;
std::vector<std::string> controllerPins(const Network& n, const HostLookup& lookup);

// Runs the daemon until SIGINT or SIGTERM.
Error runDaemon();

// The API token: reuses a token file of at least 32 characters (trimmed),
// otherwise writes a fresh 48-hex-digit token.
Result<Secret> ensureToken();

// Gives the token file and its directory to group "admin" when running as
// root and the group exists, else makes the file private to its owner.
void fixTokenPerms(const std::string& path);

}  // namespace tavrin
