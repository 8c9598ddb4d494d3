#pragma once
// HTTP/1.x message heads: a strict parser with hard limits for requests, a
// lenient one for the replies our own client reads.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace tavrin::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of a header, matched without regard to case; "" when absent.
std::string headerValue(const Headers& h, std::string_view name);
size_t headerCount(const Headers& h, std::string_view name);

struct RequestHead {
  std::string method;
  std::string target;   // as sent
  std::string path;     // decoded path of the target ("" for authority and "*" forms)
  int minorVersion = 1; // HTTP/1.x
  Headers headers;
  std::string host;     // host of an absolute target, else the Host header
};

// A refusal of a malformed head: the status to answer with and a short reason.
struct HeadError {
  int status = 400;
  std::string reason;
};

// Parses a request head (request line and header lines, without the blank
// line that ends it). Returns false and fills err when the head is refused.
bool parseRequestHead(std::string_view head, RequestHead& out, HeadError& err);

struct ResponseHead {
  int status = 0;
  Headers headers;
};

bool parseResponseHead(std::string_view head, ResponseHead& out);

// Position just past the blank line that ends a head in buf, or npos.
size_t headEnd(std::string_view buf);

std::string_view statusText(int status);

}  // namespace tavrin::http
