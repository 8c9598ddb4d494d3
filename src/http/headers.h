#pragma once
// Header fields of the local API's requests and replies, as the head reader produces them.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_head.h"

namespace tavrin::http {

using Headers = std::vector<HttpField>;

// First value of a field, matched without regard to case; "" when absent.
std::string headerValue(const Headers& h, std::string_view name);
size_t headerCount(const Headers& h, std::string_view name);

}  // namespace tavrin::http
