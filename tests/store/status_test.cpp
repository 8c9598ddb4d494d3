// The status records' JSON as /status serves it, and the state words' texts.
#include <gtest/gtest.h>

#include "store/status.h"
#include "util/fields_json.h"

using namespace tavrin;

// Comparing the whole text pins the key order and how empty values are written: an empty peers
// list is [], while empty exit_nodes and proxy_nodes are null. The "error" key is left out
// altogether while there is no error. A fresh record's status is already REQUESTING_CONFIGURATION.
TEST(StatusRecord, FreshRecordWritesEveryMemberInFieldOrder) {
  NetStatus st;
  st.ID = "0123456789abcdef";
  st.Interface = "tv012345";
  EXPECT_EQ(encodeJSON(encodeRecord(st)),
            R"({"id":"0123456789abcdef","name":"","status":"REQUESTING_CONFIGURATION","controller":"","device":"",)"
            R"("ip":"","cidr":"","interface":"tv012345","peers":[],"exit_offer":false,"exit_offer_state":"",)"
            R"("exit_via":"","exit_default":"","exit_effective":"","exit_state":"","exit_nodes":null,"mode":"",)"
            R"("proxy_addr":"","proxy_via":"","proxy_state":"","proxy_nodes":null,"proxy_offer":false,)"
            R"("proxy_offer_state":""})");
}

TEST(StatusRecord, FilledRecordWritesErrorRowsCandidatesAndWords) {
  NetStatus st;
  st.Name = "lab <1>";
  st.Status = NetState::Error;
  st.Error = "a & b";
  // The initialisers are positional and follow the key order in the expected text, ending with
  // last_handshake, rx and tx. The negative tx shows that the counter is written as a signed
  // number.
  st.Peers.push_back(PeerSt{"p", "linux", "10.0.0.2", "192.0.2.1:51820", true, true, 1700000000, 12, -3});
  st.ExitOfferState = SubState::Waiting;
  st.ExitState = SubState::Unavailable;
  st.ExitNodes.push_back(ExitNode{"abc", "e", false});
  st.Mode = NetMode::Proxy;
  st.ProxyState = SubState::Active;
  st.ProxyNodes.push_back(ExitNode{"def", "x", true});
  st.ProxyOfferState = SubState::Serving;
  EXPECT_EQ(encodeJSON(encodeRecord(st)),
            R"({"id":"","name":"lab \u003c1\u003e","status":"ERROR","controller":"","device":"","ip":"","cidr":"",)"
            R"("interface":"","error":"a \u0026 b","peers":[{"name":"p","os":"linux","ip":"10.0.0.2",)"
            R"("endpoint":"192.0.2.1:51820","online":true,"direct":true,"last_handshake":1700000000,"rx":12,"tx":-3}],)"
            R"("exit_offer":false,"exit_offer_state":"waiting","exit_via":"","exit_default":"","exit_effective":"",)"
            R"("exit_state":"unavailable","exit_nodes":[{"device_id":"abc","name":"e","online":false}],"mode":"proxy",)"
            R"("proxy_addr":"","proxy_via":"","proxy_state":"active",)"
            R"("proxy_nodes":[{"device_id":"def","name":"x","online":true}],"proxy_offer":false,)"
            R"("proxy_offer_state":"serving"})");
}

// NetState::Error and SubState::Error have different texts, "ERROR" and "error". SubState::None
// and NetMode::Adapter are both the empty word.
TEST(StateWords, EveryWordHasItsText) {
  const std::pair<NetState, const char*> states[] = {
      {NetState::RequestingConfiguration, "REQUESTING_CONFIGURATION"},
      {NetState::OK, "OK"},
      {NetState::Error, "ERROR"},
      {NetState::ControllerUnreachable, "CONTROLLER_UNREACHABLE"},
      {NetState::NotFound, "NOT_FOUND"},
      {NetState::AccessDenied, "ACCESS_DENIED"},
  };
  for (const auto& [s, text] : states) EXPECT_EQ(wordText(s), text);
  const std::pair<SubState, const char*> subs[] = {
      {SubState::None, ""},           {SubState::Active, "active"},   {SubState::Waiting, "waiting"},
      {SubState::Unavailable, "unavailable"}, {SubState::Serving, "serving"}, {SubState::Error, "error"},
  };
  for (const auto& [s, text] : subs) EXPECT_EQ(wordText(s), text);
  EXPECT_EQ(wordText(NetMode::Adapter), "");
  EXPECT_EQ(wordText(NetMode::Proxy), "proxy");
}

// Other case, a trailing space and unknown words all fall back to Adapter, as does the empty
// string that wordText() gives for it.
TEST(StateWords, OnlyTheExactProxyWordSelectsProxyMode) {
  EXPECT_EQ(modeOf("proxy"), NetMode::Proxy);
  for (const char* stored : {"", "PROXY", "proxy ", "adapter", "xyz"}) EXPECT_EQ(modeOf(stored), NetMode::Adapter) << stored;
}

// The checks run at compile time, so a wrong key stops the build and the body has nothing left to
// do. Handshake maps to "last_handshake", so a key cannot be worked out from the member's name
// alone.
TEST(StatusRecord, KeysAreNamedByField) {
  static_assert(keyOf(&NetStatus::ExitOfferState) == "exit_offer_state");
  static_assert(keyOf(&PeerSt::Handshake) == "last_handshake");
  static_assert(keyOf(&ExitNode::DeviceID) == "device_id");
  SUCCEED();
}
