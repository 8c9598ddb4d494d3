#pragma once
// Blocking socket reads and writes bounded by a deadline, for the local API's
// HTTP server and client.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tavrin::http {

using Clock = std::chrono::steady_clock;

// Reads what is available (at least one byte) before the deadline.
// Returns 0 at the end of the stream; an error on time-out or failure.
Result<size_t> readSome(int fd, char* buf, size_t cap, Clock::time_point deadline);

// Writes all of data before the deadline.
Error writeAll(int fd, std::string_view data, Clock::time_point deadline);

// Opens a TCP connection to host:port (names resolved by the system) before the deadline.
Result<int> dialTCP(const std::string& addr, Clock::time_point deadline);

// Opens a listening TCP socket on host:port.
Result<int> listenTCP(const std::string& addr);

// HTTP date of now, e.g. "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate();

}  // namespace tavrin::http
