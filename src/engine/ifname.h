#pragma once
// The one check of interface names that reach command lines and rulesets.
#include <cstddef>
#include <string_view>

namespace tavrin {

// IFNAMSIZ less its terminating zero, on Linux and on macOS.
inline constexpr size_t kMaxIfName = 15;

// An interface name as the system gives it: letters and digits, then also '.', '_' and '-', at
// most kMaxIfName bytes. Such a name never reads as an option and never needs quoting, in a
// command line or in a firewall ruleset.
constexpr bool plainIfName(std::string_view s) {
  if (s.empty() || s.size() > kMaxIfName) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
  }
  return true;
}

}  // namespace tavrin
