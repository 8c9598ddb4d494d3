// Saves that fail under a real daemon: the state file made immutable, the state directory
// mounted read-only over itself. A change the file cannot keep is refused with the cause, and
// nothing of it stays behind: not in the daemon's memory (the next good save would write it),
// not at the controller, not after a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/daemon_process.h"
#include "support/eventually.h"
#include "support/fake_controller.h"
#include "support/netns.h"
#include "util/json.h"

namespace tavrin {
namespace {

using namespace testing;
using std::chrono::seconds;

const std::string kJoined = "0123456789abcdef";
const std::string kOther = "fedcba9876543210";

// Makes the state directory refuse saves while it lives; what it did is undone when it goes,
// also when the test fails half-way.
class SaveBlock {
 public:
  SaveBlock(std::string on, std::string off) : off_(std::move(off)) { ok_ = nstest::sh(on) == 0; }
  ~SaveBlock() { lift(); }
  SaveBlock(const SaveBlock&) = delete;
  SaveBlock& operator=(const SaveBlock&) = delete;
  bool ok() const { return ok_; }
  void lift() {
    if (ok_) {
      EXPECT_EQ(nstest::sh(off_), 0) << off_;
    }
    ok_ = false;
  }

 private:
  std::string off_;
  bool ok_ = false;
};

OJson statusOf(const DaemonProcess& d) {
  auto r = d.cli({"-j", "status"});
  auto j = parseJSON(r.out);
  return j && j->is_object() ? *j : OJson::object();
}

OJson networkOf(const DaemonProcess& d, const std::string& id) {
  OJson s = statusOf(d);
  if (s.contains("networks") && s["networks"].is_array())
    for (const auto& n : s["networks"])
      if (n.value("id", "") == id) return n;
  return OJson::object();
}

OJson stateNetworks(const DaemonProcess& d) {
  auto j = parseJSON(readFile(d.state() + "/state.json"));
  return j && j->is_object() && j->contains("networks") ? (*j)["networks"] : OJson();
}

TEST(StateSave, FailedSavesAreRefusedAndLeaveNothingBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for chattr and bind mounts";
  struct Way {
    const char* name;
    std::string on, off;  // shell lines; DIR is the state directory
  } ways[] = {
      {"immutable state file", "chattr +i DIR/state.json", "chattr -i DIR/state.json"},
      {"read-only state directory", "mount --bind DIR DIR && mount -o remount,bind,ro DIR", "umount DIR"},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    auto fc = FakeController::start();
    ASSERT_TRUE(fc.ok()) << fc.error().message();
    FakeController& ctl = **fc;
    FakeNetwork net;
    net.sync = {{"interval", 3}};
    ctl.setNetwork(kJoined, net);
    DaemonProcess d;
    ASSERT_TRUE(d.start()) << d.err();
    auto joined = d.cli({"join", kJoined, "--controller", ctl.url(), "--name", "dev"});
    ASSERT_EQ(joined.status, 0) << joined.err;
    // The first sync's configuration is in the file before the saves start to fail.
    ASSERT_TRUE(eventually([&] { return readFile(d.state() + "/state.json").find("\"cache\"") != std::string::npos; },
                           seconds(10)));
    const std::string file = readFile(d.state() + "/state.json");

    auto replace = [&](std::string s) {
      for (size_t p; (p = s.find("DIR")) != std::string::npos;) s.replace(p, 3, d.state());
      return s;
    };
    SaveBlock block(replace(way.on), replace(way.off));
    ASSERT_TRUE(block.ok());

    const std::vector<std::string> commands[] = {
        {"use-exit", kJoined, "auto"},
        {"proxy-node", kJoined, "on"},
        {"proxy-mode", kJoined, "on"},
        {"leave", kJoined},
        {"join", kOther, "--controller", ctl.url(), "--name", "dev"},
    };
    for (const auto& cmd : commands) {
      auto r = d.cli(cmd);
      EXPECT_EQ(r.status, 1) << cmd[0] << ": " << r.out;
      EXPECT_EQ(r.err.rfind("error: cannot save the state file (", 0), 0u) << cmd[0] << ": " << r.err;
      EXPECT_NE(r.err.find("writable"), std::string::npos) << r.err;
    }
    // The controller was neither left nor joined.
    EXPECT_EQ(ctl.members(kJoined).size(), 1u);
    EXPECT_TRUE(ctl.members(kOther).empty());
    EXPECT_TRUE(networkOf(d, kJoined).contains("id"));
    EXPECT_FALSE(networkOf(d, kOther).contains("id"));

    // A sync's change the file cannot keep shows in the status and is not made.
    net.name = "renamed";
    ctl.setNetwork(kJoined, net);
    EXPECT_TRUE(eventually(
        [&] { return networkOf(d, kJoined).value("error", "").find("cannot save the state file") != std::string::npos; },
        seconds(10)))
        << networkOf(d, kJoined).dump();
    EXPECT_EQ(networkOf(d, kJoined).value("name", ""), "test network");

    EXPECT_EQ(readFile(d.state() + "/state.json"), file);
    block.lift();
    for (const auto& e : std::filesystem::directory_iterator(d.state()))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

    // The next save writes what the daemon holds: the refused changes are not in it.
    auto again = d.cli({"use-exit", kJoined, "off"});
    EXPECT_EQ(again.status, 0) << again.err;
    OJson nets = stateNetworks(d);
    ASSERT_TRUE(nets.is_array());
    ASSERT_EQ(nets.size(), 1u) << nets.dump();
    EXPECT_EQ(nets[0].value("id", ""), kJoined);
    EXPECT_EQ(nets[0].value("mode", "x"), "");
    EXPECT_EQ(nets[0].value("proxy_offer", true), false);

    // And a leave that can be saved is kept over a restart.
    auto left = d.cli({"leave", kJoined});
    EXPECT_EQ(left.status, 0) << left.err;
    EXPECT_TRUE(ctl.members(kJoined).empty());
    EXPECT_EQ(d.stop(), 0);
    ASSERT_TRUE(d.start()) << d.err();
    EXPECT_EQ(statusOf(d)["networks"], OJson::array());
    ctl.stop();
  }
}

}  // namespace
}  // namespace tavrin
