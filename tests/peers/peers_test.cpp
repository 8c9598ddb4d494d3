// The peer-list update, statistics and key conversions shared by both kinds of tunnel, against a
// device model that records every configuration text it is given.
#include <gtest/gtest.h>

#include "peers/peer_config.h"

namespace tavrin {
namespace {

// Each pair is one key in two forms: 44 characters of Base64, as peer lists carry it, and 64 hex
// digits, as device texts carry it.
const std::string kKey1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kHex1 = "0101010101010101010101010101010101010101010101010101010101010101";
const std::string kKey2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
const std::string kHex2 = "0202020202020202020202020202020202020202020202020202020202020202";
const std::string kKey3 = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
const std::string kHex3 = "0303030303030303030303030303030303030303030303030303030303030303";

// Holds peers as the set texts leave them and answers get like a device.
struct FakeDevice {
  std::map<std::string, std::string> peers;  // hex key -> endpoint
  std::vector<std::string> sets;
  bool getFails = false;
  // Compared with sets.size(), so the index counts from the last time sets was cleared; -1 never
  // matches.
  int failSetAt = -1;  // index of the set call that fails

  // The returned function captures this, so the device must outlive it.
  configSet setter() {
    return [this](std::string_view text) -> Error {
      if (int(sets.size()) == failSetAt) {
        // A refused text is recorded too but leaves peers unchanged, so sets counts attempts, not
        // successes.
        sets.emplace_back(text);
        return Error("device refused: " + std::string(text.substr(0, 20)));
      }
      sets.emplace_back(text);
      std::string key;
      size_t at = 0;
      while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string_view line = text.substr(at, nl - at);
        // Each line must end in a newline; without one, nl is npos and nl + 1 wraps to 0,
        // restarting the walk.
        at = nl + 1;
        size_t eq = line.find('=');
        std::string k(line.substr(0, eq)), v(line.substr(eq + 1));
        if (k == "public_key") {
          key = v;
          // A known peer keeps its endpoint here, so an update without an endpoint line does not
          // erase it. In a removal text this line comes first and the remove line then erases the
          // entry.
          peers.try_emplace(key);
        } else if (k == "endpoint") {
          peers[key] = v;
        } else if (k == "remove") {
          peers.erase(key);
        }
      }
      return {};
    };
  }
  configGet getter() {
    return [this]() -> Result<std::string> {
      if (getFails) return Error("device is gone");
      // Interface lines come before the first public_key line, so readers of this text must skip
      // them to find the peers.
      std::string s = "private_key=ab\nlisten_port=51820\n";
      for (auto& [k, ep] : peers) {
        s += "public_key=" + k + "\n";
        if (!ep.empty()) s += "endpoint=" + ep + "\n";
      }
      return s;
    };
  }
};

Peer peer(const std::string& key, const std::string& ip, const std::string& endpoint) {
  Peer p;
  p.PublicKey = key;
  p.IP = ip;
  p.Endpoint = endpoint;
  return p;
}

// Tests compare this text exactly, so the order of its lines matters. The endpoint line comes last
// and is left out when the endpoint is empty.
std::string peerText(const std::string& hex, const std::string& ip, const std::string& endpoint = "") {
  std::string s = "public_key=" + hex + "\nreplace_allowed_ips=true\nallowed_ip=" + ip +
                  "/32\npersistent_keepalive_interval=25\n";
  if (!endpoint.empty()) s += "endpoint=" + endpoint + "\n";
  return s;
}

TEST(PeerKeys, Conversions) {
  EXPECT_EQ(*hexKey(kKey1), kHex1);
  EXPECT_EQ(b64Key(kHex2), kKey2);
  // The last case has the right length, 44 characters, but its two padding signs leave 31 bytes
  // instead of 32.
  for (const std::string& bad : std::vector<std::string>{"", "AQEB", "not base64 at all", kKey1.substr(0, 43), kKey1 + "=",
                                "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=="}) {
    auto r = hexKey(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "bad key");
  }
  // b64Key returns a plain string, so bad input shows as an empty result: here digits that are not
  // hex, then an odd number of digits.
  EXPECT_EQ(b64Key("zz"), "");
  EXPECT_EQ(b64Key("abc"), "");
}

TEST(PeerSync, FirstSyncSendsEndpointsThenOnlyChanges) {
  FakeDevice dev;
  // Carries the endpoint last sent for each hex key from one sync to the next; the same map must
  // be passed each time for unchanged endpoints to be left out.
  std::map<std::string, std::string> last;
  std::vector<Peer> list = {peer(kKey1, "100.64.0.1", "198.51.100.1:51820"), peer(kKey2, "100.64.0.2", ""),
                            peer(kKey3, "100.64.0.3", "198.51.100.3:51820")};
  ASSERT_FALSE(syncPeersOf(dev.setter(), dev.getter(), last, list));
  EXPECT_EQ(dev.sets, (std::vector<std::string>{peerText(kHex1, "100.64.0.1", "198.51.100.1:51820"),
                                                peerText(kHex2, "100.64.0.2"),
                                                peerText(kHex3, "100.64.0.3", "198.51.100.3:51820")}));
  // Peer 2 has no endpoint and therefore gets no entry.
  EXPECT_EQ(last, (std::map<std::string, std::string>{{kHex1, "198.51.100.1:51820"}, {kHex3, "198.51.100.3:51820"}}));

  // The same list again: no endpoint lines.
  dev.sets.clear();
  ASSERT_FALSE(syncPeersOf(dev.setter(), dev.getter(), last, list));
  EXPECT_EQ(dev.sets, (std::vector<std::string>{peerText(kHex1, "100.64.0.1"), peerText(kHex2, "100.64.0.2"),
                                                peerText(kHex3, "100.64.0.3")}));

  // A peer leaves the list: removed and forgotten; a changed endpoint is sent.
  dev.sets.clear();
  list = {peer(kKey1, "100.64.0.1", "198.51.100.9:51820"), peer(kKey2, "100.64.0.2", "")};
  ASSERT_FALSE(syncPeersOf(dev.setter(), dev.getter(), last, list));
  // Removals follow the updates. Peer 3 is found because the device still reports it while the
  // list no longer has it.
  EXPECT_EQ(dev.sets, (std::vector<std::string>{peerText(kHex1, "100.64.0.1", "198.51.100.9:51820"),
                                                peerText(kHex2, "100.64.0.2"),
                                                "public_key=" + kHex3 + "\nremove=true\n"}));
  EXPECT_EQ(last, (std::map<std::string, std::string>{{kHex1, "198.51.100.9:51820"}}));
}

// Whether an endpoint is sent depends on the last one sent, not on the previous list, so an empty
// value in between does not cause a resend.
TEST(PeerSync, EndpointThatGoesEmptyAndBackIsNotResent) {
  FakeDevice dev;
  std::map<std::string, std::string> last;
  ASSERT_FALSE(syncPeersOf(dev.setter(), dev.getter(), last, {peer(kKey1, "100.64.0.1", "198.51.100.2:51820")}));
  ASSERT_FALSE(syncPeersOf(dev.setter(), dev.getter(), last, {peer(kKey1, "100.64.0.1", "")}));
  EXPECT_EQ(last[kHex1], "198.51.100.2:51820") << "an empty endpoint leaves last alone";
  dev.sets.clear();
  ASSERT_FALSE(syncPeersOf(dev.setter(), dev.getter(), last, {peer(kKey1, "100.64.0.1", "198.51.100.2:51820")}));
  EXPECT_EQ(dev.sets, std::vector<std::string>{peerText(kHex1, "100.64.0.1")});
}

TEST(PeerSync, BadKeysAreSkippedAndFailuresEndTheUpdate) {
  struct Case {
    std::string name;
    int failSetAt;
    // Includes the refused call: a failure at index 1 means two recorded texts, and nothing is
    // sent after it.
    size_t wantSets;
    bool peer3Removed;
  } cases[] = {
      {"first peer set fails", 0, 1, false},
      {"second peer set fails", 1, 2, false},
      {"removal fails", 2, 3, false},
      {"all work", -1, 3, true},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeDevice dev;
    // The device starts with a peer that the list below lacks, so a full update has to end with a
    // removal.
    dev.peers[kHex3] = "";
    std::map<std::string, std::string> last = {{kHex3, "198.51.100.3:1"}};
    dev.failSetAt = tc.failSetAt;
    // The bad key produces no set call, so index 0 is peer 1, index 1 is peer 2 and index 2 is the
    // removal of peer 3.
    std::vector<Peer> list = {peer(kKey1, "100.64.0.1", "198.51.100.1:1"), peer("bad key", "100.64.0.5", "x:1"),
                              peer(kKey2, "100.64.0.2", "198.51.100.2:1")};
    Error err = syncPeersOf(dev.setter(), dev.getter(), last, list);
    // The skipped bad key is not reported as an error: with no refused call, the update succeeds.
    EXPECT_EQ(bool(err), tc.failSetAt >= 0);
    if (err) {
      EXPECT_NE(err.message().find(": device refused: "), std::string::npos) << "the device's own error, with the peer";
    }
    EXPECT_EQ(dev.sets.size(), tc.wantSets);
    // The entry in last goes away only once the device has accepted the removal; after a failure
    // it is still there.
    EXPECT_EQ(last.count(kHex3) == 0, tc.peer3Removed);
    for (auto& s : dev.sets) EXPECT_EQ(s.find("100.64.0.5"), std::string::npos);
  }
}

TEST(PeerSync, UnreadableDeviceMeansNoPeers) {
  FakeDevice dev;
  dev.peers[kHex3] = "";
  dev.getFails = true;
  // This is the same endpoint the list gives below. It is sent anyway, because the failed read
  // leaves peer 1 looking absent from the device.
  std::map<std::string, std::string> last = {{kHex1, "198.51.100.1:1"}};
  EXPECT_TRUE(currentPeersOf(dev.getter()).empty());
  // Every listed peer goes out with its endpoint, and nothing is removed.
  ASSERT_FALSE(syncPeersOf(dev.setter(), dev.getter(), last, {peer(kKey1, "100.64.0.1", "198.51.100.1:1")}));
  EXPECT_EQ(dev.sets, std::vector<std::string>{peerText(kHex1, "100.64.0.1", "198.51.100.1:1")});
  // Removals are worked out from the peers the device reports, so with no report peer 3 stays.
  EXPECT_EQ(dev.peers.count(kHex3), 1u);
}

TEST(PeerStats, RunningValuesPerPeer) {
  std::string text =
      "private_key=aa\nrx_bytes=999\nlisten_port=1\n"  // before the first peer: discarded
      "public_key=" + kHex1 + "\nrx_bytes=10\ntx_bytes=20\nlast_handshake_time_sec=1700000000\n"
      "last_handshake_time_nsec=5\nallowed_ip=100.64.0.1/32\n"
      "public_key=" + kHex2 + "\nrx_bytes=x12\ntx_bytes=-3\nnoequals\n"
      "public_key=" + kHex3 + "\n";
  auto stats = parseStats(text);
  // Checked before the lookups below, since operator[] would add a missing peer. Peer 3 has no
  // statistics lines and still counts.
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[kKey1].Rx, 10);
  EXPECT_EQ(stats[kKey1].Tx, 20);
  // Whole seconds only: the nanosecond line does not change the value.
  EXPECT_EQ(stats[kKey1].Handshake, 1700000000);
  // Neither this value nor the line without an equals sign stops the parsing, as peer 3 after them
  // is still found.
  EXPECT_EQ(stats[kKey2].Rx, 0) << "a value that does not parse counts as 0";
  EXPECT_EQ(stats[kKey2].Tx, -3);
  EXPECT_EQ(stats[kKey2].Handshake, 0);
  EXPECT_EQ(stats[kKey3].Rx, 0);
  // The same text gives hex keys here, while parseStats returns its entries under Base64 keys.
  EXPECT_EQ(currentPeersOf([&]() -> Result<std::string> { return text; }),
            (std::set<std::string>{kHex1, kHex2, kHex3}));
}

}  // namespace
}  // namespace tavrin
