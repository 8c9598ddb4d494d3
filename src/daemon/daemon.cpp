#include "daemon/daemon.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/api.h"
#include "daemon/proxy.h"
#include "daemon/lockdown.h"
#include "daemon/sync.h"
#include "engine/route_record.h"
#include "http/server.h"
#include "net/loopback.h"
#include "store/secfile.h"
#include "util/crypto.h"
#include "util/descriptors.h"
#include "util/process.h"
#include "util/text.h"

namespace tavrin {

namespace {

constexpr size_t kMinTokenLength = 32;
constexpr size_t kTokenBytes = 24;

// The engine's list of the host routes it has in place: run-time state of this daemon, kept
// beside the rest of its state so that its next start finds what a crash left behind.
std::string routeRecordPath() { return stateDir() + "/host-routes"; }

}  // namespace

std::string interfaceName(const std::string& id) { return "tv" + id.substr(0, 6); }

NetStatus& Daemon::status(const Network& n) {
  auto& slot = stat[n.ID];
  if (!slot) {
    slot = std::make_shared<NetStatus>();
    slot->ID = n.ID;
    slot->Name = n.Name;
    slot->Status = NetState::RequestingConfiguration;
    slot->Controller = n.Controller;
    slot->Device = n.Device;
    slot->Interface = interfaceName(n.ID);
  }
  return *slot;
}

Error saveState(const Daemon& d) {
  Error err = d.store.save();
  if (!err) return err;
  return Error("cannot save the state file (" + err.message() + "): free some space or make " + stateDir() +
                   " writable, then try again",
               err.kind());
}

void fixTokenPerms(const std::string& path) {
  if (geteuid() == 0) {
    std::vector<char> buf(16384);
    group grp{};
    group* found = nullptr;
    if (getgrnam_r("admin", &grp, buf.data(), buf.size(), &found) == 0 && found) {
      gid_t gid = found->gr_gid;
      if (::chown(path.c_str(), 0, gid) == 0) {
        std::string dir = path.substr(0, path.find_last_of('/'));
        if (dir.empty()) dir = "/";
        (void)::chown(dir.c_str(), 0, gid);
        (void)::chmod(dir.c_str(), 0750);
        (void)::chmod(path.c_str(), 0640);
        return;
      }
    }
  }
  (void)::chmod(path.c_str(), 0600);
}

Result<Secret> ensureToken() {
  std::string path = tokenPath();
  if (auto existing = readFileAll(path)) {
    const Secret file(std::move(*existing));
    Secret token(trimSpace(file.view()));
    if (token.view().size() >= kMinTokenLength) {
      fixTokenPerms(path);
      return token;
    }
  }
  uint8_t raw[kTokenBytes];
  if (auto err = randomBytes(raw, sizeof raw)) return err;
  Secret token(hexEncode(raw, sizeof raw));
  secureZero(raw, sizeof raw);
  if (auto err = writeFileAtomic(path, token.view(), 0600)) return err;
  fixTokenPerms(path);
  return token;
}

Error runDaemon() {
  const char* noroot = std::getenv("TAVRIN_NOROOT");
  if (geteuid() != 0 && !(noroot && *noroot))
    return Error("the daemon needs root/administrator rights (run: sudo tavrin daemon)");

  const std::string& addr = apiAddress();
  if (!loopbackAddr(addr))
    return Error("TAVRIN_API must be a loopback address (127.0.0.1 or [::1]), got " + quote(addr));

  std::string dir = stateDir();
  if (auto err = secureDir(dir, 0700)) return err;
  (void)::chmod((dir + "/state.json").c_str(), 0600);

  // Signals are taken synchronously by the main thread, after the rest is running.
  blockStopSignals();
  // Proxy clients and tunnels may hold thousands of descriptors; the proxies keep a reserve of
  // them for the daemon's own work.
  raiseDescriptorLimit();

  // The daemon record, the server and the sync loop live until the process
  // ends; they are never torn down one by one, so they are made once here and
  // kept reachable from static storage.
  static Daemon* const d = new Daemon();
  // No other thread runs yet; the lock is taken for the analysis's sake and costs nothing.
  UniqueLock setup(d->mu);
  d->eng = newEngine(routeRecordPath());
  d->firewall = lockdown::hostFirewall(dir);
  d->lockdownRecord = lockdownRecordPath(dir);

  if (auto err = d->store.load()) return err;
  if (auto err = d->store.ensureIdentity()) return err;
  auto token = ensureToken();
  if (!token) return token.error();
  d->token = std::move(*token);

  auto listener = http::listen(addr);
  if (!listener)
    return listener.error().wrap("cannot listen on " + addr + " (is another tavrin daemon running?)");

  // Host routes of an earlier run that ended without taking them down (a crash, a kill) go
  // before any tunnel is brought up, and IPv4 forwarding that it switched on to serve as an exit
  // goes back to the setting the record kept. Only now, with the API address held, is there no
  // other daemon that could still be using them.
  clearRecordedRoutes(routeRecordPath());
  // Likewise the tables of a run that was serving as an exit, and the temporary files of saves
  // that a killed run left half-written (no other daemon can be writing them now).
  hostSystem().clearServed();
  for (const char* name : {"state.json", "authtoken", "host-routes", "lockdown.json"})
    removeStaleTemporaries(dir + "/" + name);
  // A lockdown in place when the last run ended (or before a reboot) holds again before any
  // tunnel comes up: the first pass then fits it to the networks.
  restoreLockdown(*d);

  printf("tavrin %s daemon running, device %s (%zu network(s))\n", kVersion,
         deviceID(d->store.identity.PublicKey).c_str(), d->store.networks.size());
  fflush(stdout);
  setup.unlock();

  if (auto err = startSyncLoop(*d)) return err;

  static http::Server* const server = new http::Server(*listener, apiHandler(*d));
  if (auto err = server->start()) return err;

  (void)waitForStopSignal();

  printf("shutting down, closing tunnels...\n");
  fflush(stdout);

  MutexLock lk(d->mu);
  for (const auto& n : d->store.networks) {
    closeProxy(*d, n->ID);
    d->eng->Down(*n);
  }
  return {};
}

}  // namespace tavrin
