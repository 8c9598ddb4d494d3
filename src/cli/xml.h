#pragma once
// XML text for the launchd property list.
#include <string>

namespace tavrin {

// Text escaped for XML character data.
std::string xmlEscape(const std::string& text);

}  // namespace tavrin
