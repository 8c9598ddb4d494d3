/*
 * Looks up fields of a parsed head by name without regard to case; the count tells a repeated
 * field from a single one.
 */
#include "http/headers.h"

#include <strings.h>

namespace tavrin::http {

std::string headerValue(const Headers& h, std::string_view name) {
  const std::string* v = findField(h, name);
  return v ? *v : std::string();
}

size_t headerCount(const Headers& h, std::string_view name) {
  size_t n = 0;
  for (const HttpField& f : h)
    if (f.name.size() == name.size() && strncasecmp(f.name.data(), name.data(), name.size()) == 0) ++n;
  return n;
}

}  // namespace tavrin::http
