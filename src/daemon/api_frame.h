#pragma once
// The pieces of the local API frame that endpoint units share (api_frame.cpp).
#include <functional>
#include <map>
#include <string>

#include "daemon/daemon.h"
#include "http/server.h"
#include "util/json.h"

namespace tavrin {

// The refusal of an endpoint for a network this device has not joined (404).
inline constexpr const char* kNotMember = "Not a member of that network";

using Route = std::function<void(http::Request&, http::Response&)>;
using Mux = std::map<std::string, Route>;

// Writes one JSON reply: the status, "Content-Type: application/json", the
// value compact with "<", ">", "&" escaped, and a line feed.
void jsonOut(http::Response& w, int status, const OJson& value);
void jsonError(http::Response& w, int status, const std::string& message);
void jsonOK(http::Response& w);

// Reads the body through the 65536-byte limit and decodes its first JSON
// value; anything unreadable leaves an empty object (every field zero).
OJson readBody(http::Request& r);

// The request record of every endpoint; members matched without regard to case.
struct ApiRequest {
  std::string NetworkID, Controller, Name, Session, DeviceID;
  bool On = false;
};
ApiRequest decodeRequest(http::Request& r);

// A change to one network's settings: empty, or the refusal to answer with status 400.
using SettingChange = std::string (*)(Network&, const ApiRequest&);
// The endpoint of one setting: finds the network (404 "Not a member of that network"), makes the
// change, saves the state and brings the network's next sync forward.
Route settingEndpoint(Daemon& d, SettingChange change);

}  // namespace tavrin
