// The state store, its file format, and the atomic file writer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "store/secfile.h"
#include "store/state.h"
#include "support/process.h"
#include "util/crypto.h"
#include "util/text.h"

using namespace tavrin;
using tavrin::testing::TempDir;
using tavrin::testing::readFile;
using tavrin::testing::writeFile;

namespace {

// The mask drops the file-type bits and keeps the permission, setuid, setgid and sticky bits, so
// the result compares directly with an octal mode such as 0600.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Points TAVRIN_STATE at a fresh directory for the length of one test. Declare it before the Store
// that is to use it. The destructor body runs before the members are destroyed, so the variable is
// unset while the directory still exists.
struct StateDir {
  TempDir dir;
  StateDir() { setenv("TAVRIN_STATE", dir.path().c_str(), 1); }
  ~StateDir() { unsetenv("TAVRIN_STATE"); }
};

// Looks at the direct entries of dir only, without descending into subdirectories.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (hasSuffix(e.path().string(), ".tmp")) out.push_back(e.path().string());
  return out;
}

}  // namespace

// An Error is true when something failed, so ASSERT_FALSE here means "must succeed". The directory
// is new, so this also requires load() to accept a state file that does not exist yet. A store
// that never held a network writes null for the list, not [].
TEST(State, FirstIdentityIsSavedWithNullNetworks) {
  StateDir sd;
  Store s;
  ASSERT_FALSE(s.load());
  ASSERT_FALSE(s.ensureIdentity());
  std::string text = readFile(s.path());
  EXPECT_EQ(modeOf(s.path()), 0600u);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text, "{\n  \"identity\": {\n    \"private_key\": \"" + s.identity.PrivateKey.reveal() +
                      "\",\n    \"public_key\": \"" + s.identity.PublicKey + "\"\n  },\n  \"networks\": null\n}");
  // A present public key is kept even when the private half is empty.
  s.identity.PrivateKey.clear();
  std::string pub = s.identity.PublicKey;
  ASSERT_FALSE(s.ensureIdentity());
  EXPECT_EQ(s.identity.PublicKey, pub);
}

// Derives the public key again from the private half and compares it with the one genKeypair()
// returned. The size check comes before the copy because p holds exactly 32 bytes.
TEST(State, KeypairIsX25519AndDeviceIdIsStable) {
  auto kp = genKeypair();
  ASSERT_TRUE(kp);
  auto priv = base64Decode(kp->first);
  ASSERT_TRUE(priv && priv->size() == 32);
  std::array<uint8_t, 32> p{};
  std::copy(priv->begin(), priv->end(), p.begin());
  auto pub = x25519Public(p);
  ASSERT_TRUE(pub);
  EXPECT_EQ(base64Encode(pub->data(), 32), kp->second);

  // SHA-256 over the Base64 text, first ten hex digits.
  auto d = sha256("mtBqjQAug4QPhedvzlpXanBw7tfc0a1dDLcSDlAv/wQ=");
  // Five digest bytes give the ten hex digits.
  EXPECT_EQ(deviceID("mtBqjQAug4QPhedvzlpXanBw7tfc0a1dDLcSDlAv/wQ="), hexEncode(d.data(), 5));
  EXPECT_EQ(deviceID(kp->second), deviceID(kp->second));
  EXPECT_NE(deviceID(kp->second), deviceID(genKeypair()->second));
}

// Saves one network without a cache and one with, checks the text, then loads it into a second
// store and encodes it again. AllowDefault is set in memory but must not reach the file, so it
// comes back false.
TEST(State, FileRoundTripKeepsFieldOrderAndCache) {
  StateDir sd;
  Store s;
  auto n = std::make_unique<Network>();
  n->ID = "0123456789abcdef";
  n->Name = "home <lab>";
  n->ListenPort = 51820;
  s.append(std::move(n));
  auto withCache = std::make_unique<Network>();
  withCache->ID = "fedcba9876543210";
  withCache->Cache = std::make_unique<Config>();
  withCache->Cache->IP = "10.0.0.2";
  withCache->Cache->Prefix = 24;
  Peer p;
  p.Name = "p";
  p.PublicKey = "k";
  p.AllowDefault = true;
  withCache->Cache->Peers.push_back(p);
  s.append(std::move(withCache));
  ASSERT_FALSE(s.save());

  std::string text = readFile(s.path());
  EXPECT_NE(text.find("\"name\": \"home \\u003clab\\u003e\""), std::string::npos);
  // Field order of a network, and "cache" only where there is one.
  auto first = text.find("\"id\": \"0123456789abcdef\"");
  auto second = text.find("\"id\": \"fedcba9876543210\"");
  // Cuts the text from the first network's id to the second's, so the cache of the second network
  // cannot satisfy or spoil the checks on the first.
  std::string net1 = text.substr(first, second - first);
  EXPECT_EQ(net1.find("\"cache\""), std::string::npos);
  const char* order[] = {"\"id\"", "\"name\"", "\"controller\"", "\"device\"", "\"private_key\"", "\"public_key\"",
                         "\"token\"", "\"listen_port\"", "\"exit_offer\"", "\"exit_via\"", "\"mode\"",
                         "\"proxy_via\"", "\"proxy_port\"", "\"proxy_offer\""};
  size_t pos = 0;
  // Each search starts where the previous key was found, so a key written too early is missed and
  // at becomes npos. The quotes are part of each pattern, which keeps "id" from matching inside a
  // longer key.
  for (const char* key : order) {
    auto at = net1.find(key, pos);
    ASSERT_NE(at, std::string::npos) << key;
    pos = at;
  }
  EXPECT_NE(text.find("\"cache\": {"), std::string::npos);
  // Both spellings are searched, the member's own name and the style of the other keys.
  EXPECT_EQ(text.find("AllowDefault"), std::string::npos);
  EXPECT_EQ(text.find("allow_default"), std::string::npos);

  Store back;
  ASSERT_FALSE(back.load());
  ASSERT_EQ(back.networks.size(), 2u);
  EXPECT_EQ(back.networks[0]->Name, "home <lab>");
  EXPECT_FALSE(back.networks[0]->Cache);
  ASSERT_TRUE(back.networks[1]->Cache);
  EXPECT_EQ(back.networks[1]->Cache->Peers.at(0).Name, "p");
  EXPECT_FALSE(back.networks[1]->Cache->Peers.at(0).AllowDefault);
  // Encoding the loaded store must give the same bytes, so loading may lose or reorder nothing
  // that saving writes.
  EXPECT_EQ(back.encode(), text);

  // Removing every network leaves an empty list, not null.
  back.remove("0123456789abcdef");
  back.remove("fedcba9876543210");
  EXPECT_NE(back.encode().find("\"networks\": []"), std::string::npos);
}

TEST(State, LoadIgnoresUnknownKeysAndRefusesBadShapes) {
  StateDir sd;
  Store s;
  writeFile(s.path(), R"({"identity":{"public_key":"pk","extra":1},"networks":[{"ID":"abc","future":[1]}],"x":{}})");
  ASSERT_FALSE(s.load());
  EXPECT_EQ(s.identity.PublicKey, "pk");
  EXPECT_EQ(s.networks.at(0)->ID, "abc");  // member names match without regard to case
  // Unknown keys are dropped on load, so the next save does not carry them along.
  EXPECT_EQ(s.encode().find("future"), std::string::npos);

  // In order: empty and truncated text, a top level that is not an object, sections of the wrong
  // type, a string and a fraction where an integer belongs, a string for a flag deep inside a
  // cached peer, and a second value after a complete one.
  const char* bad[] = {"", "{", "{\"identity\":", "[]", "42", "{\"networks\":{}}", "{\"identity\":\"x\"}",
                       "{\"networks\":[{\"listen_port\":\"51820\"}]}", "{\"networks\":[{\"listen_port\":1.5}]}",
                       "{\"networks\":[{\"cache\":{\"peers\":[{\"online\":\"yes\"}]}}]}", "{} {}"};
  for (const char* text : bad) {
    writeFile(s.path(), text);
    // A new store for each text, so nothing from an earlier one can affect the result.
    Store t;
    Error err = t.load();
    EXPECT_TRUE(err) << text;
    EXPECT_NE(err.message().find(s.path()), std::string::npos) << err.message();
    EXPECT_EQ(readFile(s.path()), text);  // never touched
  }
}

TEST(SecFile, AtomicWriteSetsModeAndLeavesNothingBehind) {
  TempDir dir;
  std::string p = dir / "f";
  // With this umask a file merely created with 0644 would end up as 0600. Finding 0644 afterwards
  // shows that the requested mode is applied whatever the umask. The umask belongs to the whole
  // process, so it is put back straight after the call.
  mode_t old = umask(0077);
  ASSERT_FALSE(writeFileAtomic(p, "one", 0644));
  umask(old);
  EXPECT_EQ(readFile(p), "one");
  EXPECT_EQ(modeOf(p), 0644u);
  // Replacing an existing file takes the mode of this call, not that of the file it replaces.
  ASSERT_FALSE(writeFileAtomic(p, "two", 0600));
  EXPECT_EQ(readFile(p), "two");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_TRUE(leftovers(dir.path()).empty());

  // A failing rename (the target is a non-empty directory) keeps the target and removes the temporary file.
  std::filesystem::create_directories(dir / "d/x");
  EXPECT_TRUE(writeFileAtomic(dir / "d", "three", 0600));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "d"));
  EXPECT_TRUE(leftovers(dir.path()).empty());
  // A missing parent directory is reported as an error.
  EXPECT_TRUE(writeFileAtomic(dir / "missing/f", "x", 0600));
}

TEST(SecFile, SecureDirCreatesParentsAndSetsExactMode) {
  TempDir dir;
  std::string d = dir / "a/b/c";
  ASSERT_FALSE(secureDir(d, 0700));
  EXPECT_EQ(modeOf(d), 0700u);
  // Loosens the existing directory, so the second call has to correct a mode and not just create
  // something.
  chmod(d.c_str(), 0755);
  ASSERT_FALSE(secureDir(d, 0700));
  EXPECT_EQ(modeOf(d), 0700u);
  writeFile(dir / "file", "x");
  // A regular file in the place of the directory is an error.
  EXPECT_TRUE(secureDir(dir / "file", 0700));
}

TEST(State, FreePortSkipsStoredAndBusyPorts) {
  StateDir sd;
  Store s;
  for (int64_t port : {51820, 51821}) {
    auto n = std::make_unique<Network>();
    n->ListenPort = port;
    s.append(std::move(n));
  }
  int64_t got = s.freePort();
  // The exact port depends on what else is in use on the machine, so only the bounds are checked:
  // above the two stored ports and inside the range 51820 to 51899.
  EXPECT_GE(got, 51822);
  EXPECT_LT(got, 51900);

  // With every port of the range stored, the first is returned.
  Store full;
  // Eighty networks, one for each port of the range, leave no candidate, which forces the
  // fallback.
  for (int64_t port = 51820; port < 51900; ++port) {
    auto n = std::make_unique<Network>();
    n->ListenPort = port;
    full.append(std::move(n));
  }
  EXPECT_EQ(full.freePort(), 51820);
}
