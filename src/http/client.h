#pragma once
// One HTTP/1.1 exchange over a fresh TCP connection, bounded by a deadline.
#include <string>

#include "http/headers.h"
#include "net/context.h"

namespace tavrin::http {

using tavrin::Clock;

struct ClientReply {
  int status = 0;
  Headers headers;
  std::string body;
};

// Sends the raw request (head and body, with "Connection: close") to addr and
// reads the whole reply. Bodies beyond maxBody bytes are cut there.
Result<ClientReply> exchange(const std::string& addr, const std::string& rawRequest, Deadline deadline,
                             size_t maxBody = 16 << 20);

}  // namespace tavrin::http
