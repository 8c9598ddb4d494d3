// The local API frame that endpoint units share: the one reply writer, body reading, the
// request record, and the endpoint of one network setting.
#include "daemon/api_frame.h"

#include "daemon/lockdown.h"
#include "util/fields_json.h"

namespace tavrin {

namespace {

constexpr size_t kBodyLimit = 65536;

// What a setting endpoint may change of a network, to put back when the change cannot be saved.
struct Settings {
  bool exitOffer = false;
  std::string exitVia, mode, proxyVia;
  bool proxyOffer = false;
  bool lockdown = false;

  static Settings of(const Network& n) {
    return {n.ExitOffer, n.ExitVia, n.Mode, n.ProxyVia, n.ProxyOffer, n.Lockdown};
  }
  void restore(Network& n) const {
    n.ExitOffer = exitOffer;
    n.ExitVia = exitVia;
    n.Mode = mode;
    n.ProxyVia = proxyVia;
    n.ProxyOffer = proxyOffer;
    n.Lockdown = lockdown;
  }
};

}  // namespace

Route settingEndpoint(Daemon& d, SettingChange change) {
  return [&d, change](http::Request& r, http::Response& w) {
    ApiRequest req = decodeRequest(r);
    MutexLock lk(d.mu);
    Network* n = d.store.find(req.NetworkID);
    if (!n) return jsonError(w, 404, kNotMember);
    Settings before = Settings::of(*n);
    if (std::string refusal = change(*n, req); !refusal.empty()) return jsonError(w, 400, refusal);
    // A change the file does not keep would be gone after a restart: it is not made at all.
    if (Error err = saveState(d)) {
      before.restore(*n);
      return jsonError(w, 500, err.message());
    }
    d.status(*n).syncDue = true;
    // Lockdown follows the setting at once (put in place, or lifted), not at the next pass.
    keepLockdown(d);
    jsonOK(w);
  };
}

void jsonOut(http::Response& w, int status, const OJson& value) {
  w.status = status;
  w.headers = {{"Content-Type", "application/json"}};
  w.body = encodeJSON(value) + "\n";
}

void jsonError(http::Response& w, int status, const std::string& message) {
  OJson j = OJson::object();
  j["error"] = message;
  jsonOut(w, status, j);
}

void jsonOK(http::Response& w) {
  OJson j = OJson::object();
  j["ok"] = true;
  jsonOut(w, 200, j);
}

OJson readBody(http::Request& r) {
  std::string body = r.readBody ? r.readBody(kBodyLimit) : std::string();
  auto parsed = parseFirstJSON(body);
  if (!parsed || !parsed->is_object()) return OJson::object();
  return std::move(*parsed);
}

ApiRequest decodeRequest(http::Request& r) {
  OJson body = readBody(r);
  ApiRequest req;
  FieldReader f(body, "");
  f.text("NetworkID", req.NetworkID);
  f.text("Controller", req.Controller);
  f.text("Name", req.Name);
  f.text("Session", req.Session);
  f.text("DeviceID", req.DeviceID);
  f.boolean("On", req.On);
  return req;
}

}  // namespace tavrin
