// Lockdown kept in line with the networks, its record, and its start-up restore.
#include "daemon/lockdown.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "daemon/pins.h"
#include "engine/route.h"
#include "net/addr.h"
#include "net/url.h"
#include "store/secfile.h"
#include "store/words.h"
#include "util/json.h"

namespace tavrin {
namespace {

// The record is ours and small; anything larger is not a record this code wrote.
constexpr size_t kRecordLimit = 1 << 20;

template <class T>
void addOnce(std::vector<T>& list, const T& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// The controller's port: the one its address names, else the scheme's.
uint16_t controllerPort(const std::string& url) {
  auto a = readUrlAuthority(url);
  if (!a) return 0;
  if (!a->port.empty()) {
    auto p = parsePort(a->port);
    return p ? *p : 0;
  }
  return a->scheme == "http" ? 80 : 443;
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void showFailure(Daemon& d, const Error& err) TAVRIN_REQUIRES(d.mu) {
  for (const auto& n : d.store.networks)
    if (lockdownEngaged(*n)) d.status(*n).Error = err.message();
}

}  // namespace

bool lockdownEngaged(const Network& n) {
  return n.Lockdown && !n.ExitVia.empty() && modeOf(n.Mode) != NetMode::Proxy;
}

std::string lockdownRecordPath(const std::string& stateDir) { return stateDir + "/lockdown.json"; }

lockdown::Allowances lockdownAllowances(Daemon& d) {
  lockdown::Allowances a;
  bool controllerUnknown = false;
  for (const auto& n : d.store.networks) {
    if (std::string name = d.eng->Interface(*n); !name.empty()) addOnce(a.tunnels, name);
    if (n->Cache)
      for (const Peer& p : n->Cache->Peers)
        if (auto ep = parseIPPort(p.Endpoint); ep && ep->port != 0) addOnce(a.peers, *ep);
    // A controller on a loopback address is reached through the loopback, which stays open.
    uint16_t port = controllerPort(n->Controller);
    std::vector<std::string> pins = knownControllerPins(*n);
    if (pins.empty() && port != 0) controllerUnknown = true;
    for (const std::string& pin : pins)
      if (auto ip = parseIP(pin); ip && port != 0) addOnce(a.controllers, IPPort{ip->unmap(), port});
  }
  // A name that cannot be looked up now (the resolver may sit behind the lockdown itself) keeps
  // the addresses it had, so that the controller stays reachable.
  if (controllerUnknown && d.lockdownHeld)
    for (const IPPort& c : d.lockdownHeld->controllers) addOnce(a.controllers, c);
  for (const Prefix& p : lanSubnets()) addOnce(a.lan, p);
  return a;
}

void keepLockdown(Daemon& d) {
  // The setting shows at once; the exit's state follows at the network's next apply.
  for (const auto& n : d.store.networks) d.status(*n).Lockdown = n->Lockdown;
  bool engaged = std::any_of(d.store.networks.begin(), d.store.networks.end(),
                             [](const auto& n) { return lockdownEngaged(*n); });
  if (!engaged) {
    if (d.lockdownHeld || fileExists(d.lockdownRecord)) {
      liftLockdown(d.firewall, d.lockdownRecord);
      d.lockdownHeld.reset();
    }
    return;
  }
  if (!d.firewall.apply) return showFailure(d, Error("lockdown is not available on this system"));
  lockdown::Allowances a = lockdownAllowances(d);
  if (d.lockdownHeld && *d.lockdownHeld == a) return;
  // Recorded first: rules in place that the record does not list would outlive a crash unseen.
  if (!d.lockdownRecord.empty()) {
    if (Error err = writeFileAtomic(d.lockdownRecord, encodeAllowances(a), 0600)) return showFailure(d, err);
  }
  if (Error err = d.firewall.apply(a)) return showFailure(d, err);
  d.lockdownHeld = std::move(a);
}

void restoreLockdown(Daemon& d) {
  if (d.lockdownRecord.empty() || !d.firewall.apply) return;
  auto text = readFileAll(d.lockdownRecord);
  if (!text) return;
  auto a = decodeAllowances(*text);
  if (!a) {
    // Not a record of ours any more: the rules go with it, and the first pass decides anew.
    fprintf(stderr, "lockdown record %s is not valid (%s); rules are put in place again at the first sync\n",
            d.lockdownRecord.c_str(), a.error().message().c_str());
    liftLockdown(d.firewall, d.lockdownRecord);
    return;
  }
  if (Error err = d.firewall.apply(*a)) {
    fprintf(stderr, "cannot put the lockdown back: %s\n", err.message().c_str());
    return;
  }
  d.lockdownHeld = std::move(*a);
}

void liftLockdown(const lockdown::Firewall& firewall, const std::string& recordFile) {
  if (firewall.remove) firewall.remove();
  if (!recordFile.empty()) ::unlink(recordFile.c_str());
}

void liftLockdownAtServiceRemoval() {
  std::string dir = stateDir();
  liftLockdown(lockdown::hostFirewall(dir), lockdownRecordPath(dir));
}

std::string encodeAllowances(const lockdown::Allowances& a) {
  OJson j = OJson::object();
  j["tunnels"] = OJson::array();
  for (const auto& t : a.tunnels) j["tunnels"].push_back(t);
  j["peers"] = OJson::array();
  for (const auto& p : a.peers) j["peers"].push_back(p.str());
  j["controllers"] = OJson::array();
  for (const auto& c : a.controllers) j["controllers"].push_back(c.str());
  j["lan"] = OJson::array();
  for (const auto& p : a.lan) j["lan"].push_back(p.str());
  return encodeJSON(j, JsonStyle{.indent = true}) + "\n";
}

Result<lockdown::Allowances> decodeAllowances(const std::string& text) {
  if (text.size() > kRecordLimit) return Error("the record is too large", ErrKind::Malformed);
  auto parsed = parseJSON(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error("the record is not an object", ErrKind::Malformed);
  lockdown::Allowances a;
  auto texts = [&](const char* key, auto&& each) -> Error {
    auto it = parsed->find(key);
    if (it == parsed->end()) return Error(std::string("no \"") + key + "\"", ErrKind::Malformed);
    if (!it->is_array()) return Error(std::string("\"") + key + "\" is not a list", ErrKind::Malformed);
    for (const auto& item : *it) {
      if (!item.is_string()) return Error(std::string("\"") + key + "\" holds a non-text", ErrKind::Malformed);
      if (Error err = each(item.template get<std::string>())) return err;
    }
    return {};
  };
  auto bad = [](const std::string& what) { return Error("not an address: " + what, ErrKind::Malformed); };
  auto ipPorts = [&](const char* key, std::vector<IPPort>& out) {
    return texts(key, [&](const std::string& t) {
      auto p = parseIPPort(t);
      if (!p) return bad(t);
      out.push_back(*p);
      return Error();
    });
  };
  if (Error err = texts("tunnels", [&](const std::string& t) { a.tunnels.push_back(t); return Error(); })) return err;
  if (Error err = ipPorts("peers", a.peers)) return err;
  if (Error err = ipPorts("controllers", a.controllers)) return err;
  if (Error err = texts("lan", [&](const std::string& t) {
        auto p = parsePrefix(t);
        if (!p) return bad(t);
        a.lan.push_back(*p);
        return Error();
      }))
    return err;
  return a;
}

}  // namespace tavrin
