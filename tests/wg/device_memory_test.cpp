// What an idle device keeps resident: a process joined to many networks pays this once per
// network, so the receive loops must not hold batch-sized vectors before any datagram came.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support.h"
#include "support/eventually.h"
#include "support/proc_counts.h"
#include "support/sanitizer.h"
#include "wg/device.h"
#include "wg/uapi.h"

namespace tavrin::wg {
namespace {

using namespace testing;

// Whether every thread of this process is blocked, so that each device thread has done
// whatever it does before its first wait.
bool allOtherThreadsAsleep() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return false;
  std::string self = std::to_string(gettid());
  bool asleep = true;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || self == e->d_name) continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R') asleep = false;
  }
  closedir(d);
  return asleep;
}

TEST(DeviceMemory, AnIdleDeviceKeepsLittleResident) {
#ifdef UNDER_ADDRESS_SANITIZER
  GTEST_SKIP() << "under the address sanitizer, its shadow memory and redzones are what this would count";
#endif
  constexpr int kDevices = 4;
  constexpr long kLimitPerDeviceKiB = 200;
  std::vector<std::unique_ptr<Tun>> apps;
  std::vector<std::unique_ptr<Device>> devices;
  // One device first, so that what every process pays once (allocator arenas, the cipher
  // library's tables) is not counted against the idle devices below.
  auto open = [&] {
    auto [app, devEnd] = createTunPair(1420);
    apps.push_back(std::move(app));
    auto d = Device::create(std::move(devEnd), createUdpTransport(), nullptr);
    ASSERT_TRUE(d.ok());
    ASSERT_FALSE((*d)->set("private_key=" + keyToHex(makePrivate()) + "\nlisten_port=0\n"));
    ASSERT_FALSE((*d)->up());
    ASSERT_FALSE((*d)->set("public_key=" + keyToHex(publicOf(makePrivate())) +
                           "\nendpoint=127.0.0.1:9\nallowed_ip=10.9.0.2/32\n"));
    devices.push_back(std::move(*d));
  };
  open();
  ASSERT_TRUE(::tavrin::testing::eventually(allOtherThreadsAsleep));
  long before = ::tavrin::testing::anonymousKiB();
  ASSERT_GT(before, 0);
  for (int i = 0; i < kDevices; i++) open();
  ASSERT_TRUE(::tavrin::testing::eventually(allOtherThreadsAsleep));
  long perDevice = (::tavrin::testing::anonymousKiB() - before) / kDevices;
  printf("idle device: %ld KiB anonymous\n", perDevice);
  EXPECT_LE(perDevice, kLimitPerDeviceKiB);
}

}  // namespace
}  // namespace tavrin::wg
