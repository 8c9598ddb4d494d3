// XML text for the launchd property list.
#include "cli/xml.h"

#include "util/text.h"

namespace tavrin {

// Walks the text one code point at a time, writing markup characters, tab, line feed and carriage
// return as references and copying the rest unchanged.
std::string xmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    int32_t cp = decodeUtf8(text, i);
    switch (cp) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&#34;"; continue;
      case '\'': out += "&#39;"; continue;
      case '\t': out += "&#x9;"; continue;
      case '\n': out += "&#xA;"; continue;
      case '\r': out += "&#xD;"; continue;
      default: break;
    }
    // Code point 0x0B fails this test and becomes U+FFFD; tab, 0x09, would too, but the switch has
    // already handled it.
    bool inRange = cp >= 0x20 && cp != 0xFFFE && cp != 0xFFFF;
    if (inRange) out.append(text, start, i - start);
    else out += "\xEF\xBF\xBD";  // U+FFFD for what XML cannot carry
  }
  return out;
}

}  // namespace tavrin
