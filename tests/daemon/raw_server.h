#pragma once
// A bare TCP peer on 127.0.0.1 for replies no well-behaved HTTP server sends:
// connections reset mid-request, bodies cut short.
#include <functional>
#include <string>
#include <thread>

namespace tavrin::testing {

class RawServer {
 public:
  // serve gets each accepted connection, one at a time; the server closes it afterwards.
  explicit RawServer(std::function<void(int fd)> serve);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Reads up to the end of the request head (or the end of the stream).
std::string readRequestHead(int fd);
// Makes close() send a reset instead of an orderly end.
void resetOnClose(int fd);
void writeText(int fd, const std::string& text);

}  // namespace tavrin::testing
