/*
 * An HTTP server that plays the controller's join, sync and leave calls for tests and lets them
 * script its behaviour. handle() logs each API request and looks for a matching rule; a rule can
 * answer, delay or hang the request, and otherwise answer() works from the stored networks and
 * members. The same state can be changed through the public methods or, when enabled, through the
 * /_control/ endpoints. One mutex guards networks, rules, log and the stop flag, and one condition
 * variable wakes waiting tests as well as requests held back by a rule.
 */
#include "support/fake_controller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "http/server.h"
#include "net/addr.h"
#include "store/state.h"

namespace tavrin::testing {

namespace {

// 16 MiB.
constexpr size_t kBodyLimit = 16 << 20;

// Replaces all headers set on the response so far.
void setJSON(http::Response& resp, int status, const Json& body) {
  resp.status = status;
  resp.headers = {{"Content-Type", "application/json"}};
  resp.body = encodeJSON(body);
}

// A body that does not parse becomes a null value. The helpers below then read every field as
// absent, so a bad body needs no error path of its own.
Json parseBody(const std::string& body) {
  auto v = parseJSON(body);
  return v.ok() ? toGeneric(*v) : Json();
}

// A missing key and a value that is not a string both give "", so callers test for required fields
// with empty().
std::string textOf(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Lays the overlay's keys over base; a null value removes the key.
void overlay(Json& base, const Json& over) {
  // Works on the top level only: a nested object in over replaces the one in base as a whole. For
  // example {"prefix": null} removes the prefix and {"network": {"name": "x"}} also loses the
  // cidr.
  if (!over.is_object()) return;
  for (auto it = over.begin(); it != over.end(); ++it) {
    if (it->is_null()) base.erase(it.key());
    else base[it.key()] = *it;
  }
}

std::string bearer(const http::Headers& h) {
  std::string a = http::headerValue(h, "Authorization");
  // Seven is the length of "Bearer " with its space. The scheme is matched with exact case, and
  // any other header gives "".
  return a.rfind("Bearer ", 0) == 0 ? a.substr(7) : "";
}

// The value of one query parameter of a request target ("" when absent).
std::string queryParam(const std::string& target, const std::string& name) {
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string rest = target.substr(q + 1);
  size_t pos = 0;
  // The bound includes rest.size() so that a target ending in "&" yields one last empty piece and
  // then stops. The first match wins, and values are returned as they stand, without
  // percent-decoding.
  while (pos <= rest.size()) {
    auto amp = rest.find('&', pos);
    std::string kv = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (kv.rfind(name + "=", 0) == 0) return kv.substr(name.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

// The n-th host address (1-based) of an IPv4 range, or "" when the range
// does not parse or is too small.
std::string hostAddress(const std::string& cidr, uint32_t n) {
  auto p = parsePrefix(cidr);
  if (!p.ok() || !p->addr().is4() || p->bits() > 30) return "";
  const uint8_t* b = p->addr().bytes();
  uint32_t base = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  // Shifting a 32-bit value by 32 is undefined in C++, so a /0 range gets its mask separately.
  uint32_t mask = p->bits() == 0 ? 0 : ~uint32_t(0) << (32 - p->bits());
  uint32_t size = ~mask;
  if (n >= size) return "";
  uint32_t a = (base & mask) + n;
  return IP::v4(uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)).str();
}

// Falls back to 24 when the range does not parse, so a sync reply still carries a prefix.
int prefixBits(const std::string& cidr) {
  auto p = parsePrefix(cidr);
  return p.ok() ? p->bits() : 24;
}

Json requestJSON(const FakeRequest& r) {
  // Headers are listed as pairs rather than as an object, which keeps their order and any repeated
  // names.
  Json headers = Json::array();
  for (const auto& [k, v] : r.headers) headers.push_back({k, v});
  double at = std::chrono::duration<double>(r.at.time_since_epoch()).count();
  return {{"method", r.method}, {"target", r.target}, {"path", r.path}, {"headers", headers},
          {"body", r.body},     {"network", r.network}, {"time", at}};
}

Json memberJSON(const FakeMember& m) {
  return {{"network", m.network},  {"public_key", m.publicKey},     {"name", m.name},
          {"os", m.os},            {"token", m.token},              {"ip", m.ip},
          {"lan_ip", m.lanIP},     {"listen_port", m.listenPort},   {"exit_offered", m.exitOffered},
          {"proxy_offered", m.proxyOffered}, {"syncs", m.syncs}};
}

// Reads a rule from its control form.
Result<FakeRule> ruleFromJSON(const Json& j) {
  if (!j.is_object()) return Error("the rule is not a JSON object");
  FakeRule r;
  r.method = textOf(j, "method");
  r.path = textOf(j, "path");
  r.network = textOf(j, "network");
  // Without "times" the rule gets -1, which handle() never counts down, so it applies until the
  // rules are cleared.
  r.times = j.value("times", -1);
  r.reply.status = j.value("status", 200);
  if (j.contains("json")) r.reply.body = encodeJSON(j["json"]);
  // "raw" comes after "json" and therefore wins when both are given. It also changes the content
  // type to text/plain, which an explicit "content_type" can still override.
  if (j.contains("raw")) {
    r.reply.body = textOf(j, "raw");
    r.reply.contentType = "text/plain";
  }
  if (j.contains("content_type")) r.reply.contentType = textOf(j, "content_type");
  if (j.contains("location")) r.reply.headers.push_back({"Location", textOf(j, "location")});
  if (j.contains("headers") && j["headers"].is_object())
    for (auto it = j["headers"].begin(); it != j["headers"].end(); ++it)
      if (it->is_string()) r.reply.headers.push_back({it.key(), it->get<std::string>()});
  r.reply.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  r.reply.hang = j.value("hang", false);
  return r;
}

}  // namespace

// The state of one network. Its methods take no lock; the caller must hold the controller's mutex.
struct FakeController::Net {
  FakeNetwork cfg;
  std::map<std::string, FakeDevice> devices;  // by public key
  std::vector<FakeMember> members;            // in join order
  uint32_t nextHost = 1;

  // The pointer leads into the vector, so it is valid only until a member is added or removed.
  FakeMember* byKey(const std::string& key) {
    for (auto& m : members)
      if (m.publicKey == key) return &m;
    return nullptr;
  }
  const FakeDevice* device(const std::string& key) const {
    auto it = devices.find(key);
    return it == devices.end() ? nullptr : &it->second;
  }
  // A device setting counts only when it was given; otherwise the network's default decides.
  bool authorized(const FakeMember& m) const {
    const FakeDevice* d = device(m.publicKey);
    return d && d->authorized ? *d->authorized : cfg.authorized;
  }
  // The override applies when replies are built. The address assigned at join stays in m.ip.
  std::string ip(const FakeMember& m) const {
    const FakeDevice* d = device(m.publicKey);
    return d && !d->ip.empty() ? d->ip : m.ip;
  }
  // A flag of the member's own configuration, as its sync reply would carry it.
  bool flag(const FakeMember& m, const char* key) const {
    // Follows the order in which the sync reply is overlaid: a key in the device's settings
    // settles the matter before the network's are looked at. A value that is not a boolean counts
    // as false.
    const FakeDevice* d = device(m.publicKey);
    if (d && d->sync.is_object() && d->sync.contains(key)) return d->sync[key].is_boolean() && d->sync[key].get<bool>();
    return cfg.sync.is_object() && cfg.sync.contains(key) && cfg.sync[key].is_boolean() && cfg.sync[key].get<bool>();
  }
  // nextHost only moves forward, so the address of a member that left is not handed out again at
  // once. The loop ends with a free address or with "" when the range is exhausted.
  std::string freeAddress() {
    for (;;) {
      std::string a = hostAddress(cfg.cidr, nextHost++);
      if (a.empty()) return a;
      bool used = std::any_of(members.begin(), members.end(), [&](const FakeMember& m) { return m.ip == a; });
      if (!used) return a;
    }
  }
};

Json FakeRequest::json() const { return parseBody(body); }

FakeReply FakeReply::json(int status, const Json& body) {
  FakeReply r;
  r.status = status;
  r.body = encodeJSON(body);
  return r;
}

FakeReply FakeReply::raw(int status, std::string body, std::string contentType) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

FakeReply FakeReply::redirect(int status, std::string location) {
  FakeReply r;
  r.status = status;
  // An empty content type makes handle() leave the header out.
  r.contentType.clear();
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

FakeReply FakeReply::hanging() {
  FakeReply r;
  r.hang = true;
  return r;
}

FakeReply FakeReply::delayed(std::chrono::milliseconds d) {
  FakeReply r;
  // Status 0 means there is no reply of its own: handle() waits for the delay and then gives the
  // regular answer.
  r.status = 0;
  r.delay = d;
  return r;
}

Result<std::unique_ptr<FakeController>> FakeController::start(Options opts) {
  auto ln = http::listen(opts.listen);
  if (!ln.ok()) return ln.error().wrap("fake controller");
  // The port is read back from the listener, so the URL is right even if the system was asked to
  // choose one by listening on port 0.
  int port = (*ln)->addr().port;
  auto hp = splitHostPort(opts.listen);
  std::string host = hp.ok() && !hp->host.empty() ? hp->host : "127.0.0.1";

  std::unique_ptr<FakeController> fc(new FakeController);
  fc->port_ = port;
  fc->url_ = "http://" + joinHostPort(host, std::to_string(port));
  fc->control_ = opts.controlEndpoints;
  http::ServerLimits limits;
  limits.maxHeaderBytes = 64 << 10;
  FakeController* self = fc.get();
  fc->server_ = std::make_unique<http::Server>(*ln, [self](http::Request& q, http::Response& r) { self->handle(q, r); },
                                               limits);
  // Requests can arrive from here on, so every field the handler reads is set before this.
  if (auto err = fc->server_->start()) return err.wrap("fake controller");
  return fc;
}

FakeController::~FakeController() { stop(); }

void FakeController::stop() {
  {
    std::lock_guard lk(mu_);
    // The flag is set under the lock so that a waiting request cannot miss it. The lock is then
    // released before the server is stopped, because the woken requests need it to return.
    stopping_ = true;
  }
  changed_.notify_all();
  if (server_) server_->stop();
}

bool FakeController::pause(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // Each logged request also notifies changed_; the predicate sends such wake-ups back to waiting
  // for the rest of the time. The result is false when the controller is stopping.
  changed_.wait_for(lk, d, [this] { return stopping_; });
  return !stopping_;
}

void FakeController::handle(http::Request& req, http::Response& resp) {
  std::string body = req.readBody(kBodyLimit);
  // Control calls are handled before logging and rule matching, so they never appear among the
  // requests and no rule can block them.
  if (control_ && req.path().rfind("/_control/", 0) == 0) {
    handleControl(req.head.target, body, resp);
    return;
  }
  FakeRequest r{req.method(), req.head.target, req.path(), req.head.fields, body, "", std::chrono::system_clock::now()};
  Json j = parseBody(body);

  std::optional<FakeReply> programmed;
  {
    std::lock_guard lk(mu_);
    // A joining device may not have a token yet, so its network comes from the body. Other calls
    // are matched by token, and network stays empty when the token is unknown.
    if (r.path == "/api/v1/join") {
      r.network = textOf(j, "network_id");
    } else {
      std::string tok = bearer(r.headers);
      for (const auto& [id, net] : nets_)
        for (const auto& m : net->members)
          if (!tok.empty() && m.token == tok) r.network = id;
    }
    // Logged before any rule is applied, so a test can wait for a request that is then delayed or
    // left hanging.
    log_.push_back(r);
    // Goes from the newest rule to the oldest, so a rule added later takes precedence. An empty
    // method, path or network in a rule matches anything.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      const FakeRule& rule = *it;
      if ((!rule.method.empty() && rule.method != r.method) || (!rule.path.empty() && rule.path != r.path) ||
          (!rule.network.empty() && rule.network != r.network) || rule.times == 0)
        continue;
      programmed = rule.reply;
      // Erasing needs a forward iterator, and the base() of the next reverse position points at
      // this same element. With times = 2 the first match leaves 1 and the second erases the rule.
      // The reply was copied beforehand and the loop ends right after, so nothing uses the erased
      // element.
      if (it->times > 0 && --it->times == 0) rules_.erase(std::next(it).base());
      break;
    }
  }
  changed_.notify_all();

  if (programmed) {
    const FakeReply& p = *programmed;
    if (p.hang) {
      // Holds the request until stop() is called; the wait releases the mutex, so other requests
      // go on.
      std::unique_lock lk(mu_);
      changed_.wait(lk, [this] { return stopping_; });
      resp.status = 503;
      return;
    }
    if (p.delay.count() > 0 && !pause(p.delay)) {
      resp.status = 503;
      return;
    }
    // Only a reply with a status ends here. A rule that merely delays falls through to the regular
    // answer.
    if (p.status != 0) {
      resp.status = p.status;
      resp.headers = p.headers;
      if (!p.contentType.empty()) resp.headers.push_back({"Content-Type", p.contentType});
      resp.body = p.body;
      return;
    }
  }
  // answer() and the functions it calls expect the mutex to be held. It is taken only now so that
  // a delay does not block other requests.
  std::lock_guard lk(mu_);
  answer(r, j, resp);
}

// Creates the network with default settings on first use, so a device can join one that no test
// has set up.
FakeController::Net& FakeController::netLocked(const std::string& id) {
  auto& slot = nets_[id];
  if (!slot) slot = std::make_unique<Net>();
  return *slot;
}

Json FakeController::syncReplyLocked(Net& net, FakeMember& m) {
  const FakeDevice* dev = net.device(m.publicKey);
  bool auth = net.authorized(m);
  Json r = {{"authorized", auth}, {"network", {{"name", net.cfg.name}, {"cidr", net.cfg.cidr}}}};
  if (auth) {
    r["ip"] = net.ip(m);
    r["prefix"] = prefixBits(net.cfg.cidr);
    r["exit_node"] = false;
    r["proxy_serve"] = false;
    r["default_exit"] = "";
    Json peers = Json::array();
    if (net.cfg.derivePeers) {
      for (const FakeMember& o : net.members) {
        // A member is not its own peer, and members that are not authorized are hidden from the
        // others.
        if (o.publicKey == m.publicKey || !net.authorized(o)) continue;
        Json p = {{"name", o.name},
                  {"public_key", o.publicKey},
                  {"ip", net.ip(o)},
                  {"endpoint", o.lanIP.empty() ? "" : joinHostPort(o.lanIP, std::to_string(o.listenPort))},
                  {"online", o.syncs > 0},
                  {"device_id", deviceID(o.publicKey)},
                  {"exit_node", net.flag(o, "exit_node")},
                  {"proxy", net.flag(o, "proxy_serve")},
                  {"os", o.os}};
        // Applied to this device's entry in the other members' peer lists; its own reply is
        // adjusted through sync instead.
        if (const FakeDevice* od = net.device(o.publicKey)) overlay(p, od->peer);
        peers.push_back(std::move(p));
      }
    }
    r["peers"] = std::move(peers);
  }
  // Overlays come last and can replace anything computed above, even "authorized" or the whole
  // "peers" list. The device's keys go over the network's and win where both set one.
  overlay(r, net.cfg.sync);
  if (dev) overlay(r, dev->sync);
  return r;
}

void FakeController::answer(const FakeRequest& r, const Json& j, http::Response& resp) {
  const bool known = r.path == "/api/v1/join" || r.path == "/api/v1/sync" || r.path == "/api/v1/leave";
  if (!known) return setJSON(resp, 404, {{"error", "not found"}});
  if (r.method != "POST") return setJSON(resp, 405, {{"error", "method not allowed"}});

  if (r.path == "/api/v1/join") {
    std::string id = textOf(j, "network_id");
    std::string key = textOf(j, "public_key");
    if (id.empty() || key.empty()) return setJSON(resp, 400, {{"error", "network_id and public_key are required"}});
    Net& net = netLocked(id);
    // Joining again with the same key finds the existing member, which keeps its token and
    // address; only the details below are updated.
    FakeMember* m = net.byKey(key);
    if (!m) {
      FakeMember fresh;
      fresh.network = id;
      fresh.publicKey = key;
      fresh.ip = net.freeAddress();
      fresh.token = "fake-" + std::to_string(nextToken_++) + "-" + id;
      net.members.push_back(fresh);
      // The pointer is taken after push_back, which may move the vector's elements.
      m = &net.members.back();
    }
    m->name = textOf(j, "name");
    m->os = textOf(j, "os");
    if (j.is_object() && j.contains("listen_port") && j["listen_port"].is_number())
      m->listenPort = j["listen_port"].get<int64_t>();
    return setJSON(resp, 200,
                   {{"token", m->token}, {"authorized", net.authorized(*m)}, {"network", {{"name", net.cfg.name}}}});
  }

  std::string tok = bearer(r.headers);
  Net* net = nullptr;
  FakeMember* m = nullptr;
  // The check for an empty token keeps a request without a bearer header from matching a member.
  for (auto& [id, n] : nets_)
    for (auto& mm : n->members)
      if (!tok.empty() && mm.token == tok) net = n.get(), m = &mm;
  if (!m) return setJSON(resp, 401, {{"error", "device not found"}});

  if (r.path == "/api/v1/leave") {
    // A copy is needed because m points into the vector that remove_if is about to rearrange.
    std::string key = m->publicKey;
    net->members.erase(std::remove_if(net->members.begin(), net->members.end(),
                                      [&](const FakeMember& x) { return x.publicKey == key; }),
                       net->members.end());
    return setJSON(resp, 200, {{"ok", true}});
  }
  m->lanIP = textOf(j, "lan_ip");
  if (j.is_object() && j.contains("listen_port") && j["listen_port"].is_number())
    m->listenPort = j["listen_port"].get<int64_t>();
  m->exitOffered = j.is_object() && j.value("exit_offered", false);
  m->proxyOffered = j.is_object() && j.value("proxy_offered", false);
  // Counted before the reply is built. From its first sync on, a member is shown as online to the
  // others.
  ++m->syncs;
  setJSON(resp, 200, syncReplyLocked(*net, *m));
}

// Branches that call the public methods do so without holding the mutex, since those methods lock
// it themselves.
void FakeController::handleControl(const std::string& target, const std::string& body, http::Response& resp) {
  std::string path = target.substr(0, target.find('?'));
  Json j = parseBody(body);
  const Json ok = {{"ok", true}};
  auto bad = [&](const std::string& why) { setJSON(resp, 400, {{"error", why}}); };

  if (path == "/_control/network") {
    std::string id = textOf(j, "id");
    if (id.empty()) return bad("\"id\" is required");
    std::lock_guard lk(mu_);
    FakeNetwork& c = netLocked(id).cfg;
    // Only the keys present in the body change, so a test can adjust one setting and keep the
    // rest. A "sync" that is not an object clears the overlay.
    if (j.contains("name")) c.name = textOf(j, "name");
    if (j.contains("cidr")) c.cidr = textOf(j, "cidr");
    if (j.contains("authorized")) c.authorized = j.value("authorized", true);
    if (j.contains("derive_peers")) c.derivePeers = j.value("derive_peers", true);
    if (j.contains("sync")) c.sync = j["sync"].is_object() ? j["sync"] : Json::object();
    return setJSON(resp, 200, ok);
  }
  if (path == "/_control/device") {
    std::string id = textOf(j, "network"), key = textOf(j, "public_key");
    if (id.empty() || key.empty()) return bad("\"network\" and \"public_key\" are required");
    // Starts from an empty device, so unlike a network's settings, those left out of the body
    // return to their defaults.
    FakeDevice d;
    if (j.contains("authorized") && j["authorized"].is_boolean()) d.authorized = j["authorized"].get<bool>();
    d.ip = textOf(j, "ip");
    if (j.contains("sync") && j["sync"].is_object()) d.sync = j["sync"];
    if (j.contains("peer") && j["peer"].is_object()) d.peer = j["peer"];
    setDevice(id, key, d);
    return setJSON(resp, 200, ok);
  }
  if (path == "/_control/remove") {
    removeMember(textOf(j, "network"), textOf(j, "public_key"));
    return setJSON(resp, 200, ok);
  }
  if (path == "/_control/rule") {
    auto rule = ruleFromJSON(j);
    if (!rule.ok()) return bad(rule.error().message());
    addRule(*rule);
    return setJSON(resp, 200, ok);
  }
  if (path == "/_control/clear-rules") {
    clearRules();
    return setJSON(resp, 200, ok);
  }
  if (path == "/_control/requests") {
    std::string only = queryParam(target, "path");
    Json list = Json::array();
    for (const auto& r : only.empty() ? requests() : requests(only)) list.push_back(requestJSON(r));
    return setJSON(resp, 200, {{"requests", list}});
  }
  if (path == "/_control/clear-requests") {
    clearRequests();
    return setJSON(resp, 200, ok);
  }
  if (path == "/_control/members") {
    std::string only = queryParam(target, "network");
    Json list = Json::array();
    // The ids are collected under the lock, which is released before members() takes it again for
    // each one. A network that disappears in between just contributes nothing.
    std::vector<std::string> ids;
    {
      std::lock_guard lk(mu_);
      for (const auto& [id, n] : nets_)
        if (only.empty() || id == only) ids.push_back(id);
    }
    for (const auto& id : ids)
      for (const auto& m : members(id)) list.push_back(memberJSON(m));
    return setJSON(resp, 200, {{"members", list}});
  }
  if (path == "/_control/reset") {
    reset();
    return setJSON(resp, 200, ok);
  }
  setJSON(resp, 404, {{"error", "unknown control endpoint " + path}});
}

void FakeController::setNetwork(const std::string& id, FakeNetwork net) {
  std::lock_guard lk(mu_);
  netLocked(id).cfg = std::move(net);
}

// An unknown id gives default settings and, unlike setNetwork(), does not create the network.
FakeNetwork FakeController::network(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = nets_.find(id);
  return it == nets_.end() ? FakeNetwork{} : it->second->cfg;
}

void FakeController::setDevice(const std::string& id, const std::string& publicKey, FakeDevice dev) {
  std::lock_guard lk(mu_);
  netLocked(id).devices[publicKey] = std::move(dev);
}

// The device's settings stay. Its token is answered with 401 from now on, and joining again
// creates a new member with a new token.
void FakeController::removeMember(const std::string& id, const std::string& publicKey) {
  std::lock_guard lk(mu_);
  auto it = nets_.find(id);
  if (it == nets_.end()) return;
  auto& ms = it->second->members;
  ms.erase(std::remove_if(ms.begin(), ms.end(), [&](const FakeMember& m) { return m.publicKey == publicKey; }),
           ms.end());
}

std::vector<FakeMember> FakeController::members(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = nets_.find(id);
  return it == nets_.end() ? std::vector<FakeMember>{} : it->second->members;
}

void FakeController::addRule(FakeRule rule) {
  std::lock_guard lk(mu_);
  rules_.push_back(std::move(rule));
}

void FakeController::clearRules() {
  std::lock_guard lk(mu_);
  rules_.clear();
}

// Returns a copy, so the caller can go through it while further requests are logged.
std::vector<FakeRequest> FakeController::requests() const {
  std::lock_guard lk(mu_);
  return log_;
}

std::vector<FakeRequest> FakeController::requests(const std::string& path) const {
  std::lock_guard lk(mu_);
  std::vector<FakeRequest> out;
  for (const auto& r : log_)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeController::clearRequests() {
  std::lock_guard lk(mu_);
  log_.clear();
}

// Counts everything logged since the last clearRequests() or reset(), including requests from
// before this call, so it may return true at once.
bool FakeController::waitForRequests(const std::string& path, size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, limit, [&] {
    return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const FakeRequest& r) {
             return r.path == path;
           })) >= count;
  });
}

// Device settings go with their networks. The token counter is kept, so tokens issued before the
// reset are not handed out again.
void FakeController::reset() {
  std::lock_guard lk(mu_);
  nets_.clear();
  rules_.clear();
  log_.clear();
}

}  // namespace tavrin::testing
