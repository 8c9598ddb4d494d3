#pragma once
// wireguard-go as the reference peer of the namespace tests: a device in a namespace with its own
// keys, configured with the wg tool. Stopped, and its control socket removed, by the destructor.
#include <memory>
#include <string>

#include "support/netns.h"
#include "support/process.h"

namespace tavrin::nstest {

class WgPeer {
 public:
  // Interface ifname in ns with mesh address meshCidr (e.g. 10.66.0.2/24), listening on port.
  WgPeer(const Netns& ns, const std::string& ifname, int port, const std::string& meshCidr);
  ~WgPeer();
  WgPeer(const WgPeer&) = delete;
  WgPeer& operator=(const WgPeer&) = delete;

  bool ready() const { return ready_; }
  // `wg <args>` for this device: its exit status, the output in out; or the output alone.
  int wg(const std::string& args, std::string* out = nullptr) const;
  std::string wgOut(const std::string& args) const;

  std::string pub, priv;  // Base64, as the wg tool prints them
  std::string ifname;
  int port;

 private:
  const Netns& ns_;
  testing::TempDir dir_;
  std::unique_ptr<testing::Background> proc_;
  bool ready_ = false;
};

}  // namespace tavrin::nstest
