#pragma once
// Small text helpers: trimming, case, hex and Base64 codecs, Go-style quoting.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Removes leading and trailing white space (space, tab, CR, LF, VT, FF).
std::string_view trimSpace(std::string_view s);

// Maps each letter of UTF-8 text to its Unicode simple lower case (one code point to one);
// bytes that are not UTF-8 pass through unchanged.
std::string toLower(std::string_view s);

// Calls fn with each line of text, split at line feeds (the feeds themselves left out).
template <class Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lower-case hexadecimal, high nibble first.
std::string hexEncode(const uint8_t* data, size_t n);
inline std::string hexEncode(const std::vector<uint8_t>& v) { return hexEncode(v.data(), v.size()); }
// Accepts either case; fails on odd length or a non-hex digit.
std::optional<std::vector<uint8_t>> hexDecode(std::string_view s);

// Standard Base64 with padding.
std::string base64Encode(const uint8_t* data, size_t n);
inline std::string base64Encode(const std::vector<uint8_t>& v) { return base64Encode(v.data(), v.size()); }
// Strict: standard alphabet, padding required, no white space.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view s);

// The text in double quotes with special characters escaped, as a
// programmer would write it as a string literal ("a\tb", "\x00").
std::string quote(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or returns -1 and advances i by one byte on invalid input.
int32_t decodeUtf8(std::string_view s, size_t& i);
void appendUtf8(std::string& out, uint32_t cp);

}  // namespace tavrin
