#pragma once
// A Unix stream socket that answers the configuration protocol ("get=1", "set=1"), as the
// standard `wg` tool expects it at /var/run/wireguard/<interface>.sock.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tavrin::wg {

class UapiServer {
 public:
  // Takes one request (its first line "get=1" or "set=1", then key=value lines, without the
  // closing empty line) and returns the whole reply, ending in "errno=N\n\n".
  using Handler = std::function<std::string(std::string_view request)>;

  // Listens at path (mode 0600). A path held by a live server is an error; a stale one is
  // replaced.
  static Result<std::unique_ptr<UapiServer>> start(std::string path, Handler handler);
  virtual ~UapiServer() = default;  // stops serving and removes the socket file
};

}  // namespace tavrin::wg
