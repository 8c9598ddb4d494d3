#include "util/json.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "util/crypto.h"
#include "util/decimal.h"
#include "util/text.h"

namespace tavrin {

namespace {

// Deeper nesting than this is refused when reading. State files and replies need a handful of
// levels; the bound keeps everything that walks a read value (the library's own copies,
// comparisons and writer) well inside a 512 KiB thread stack.
constexpr int kMaxDepth = 64;

void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    int32_t cp = decodeUtf8(s, i);
    switch (cp) {
      case -1: out += "\\ufffd"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '<': case '>': case '&': case 0x2028: case 0x2029: break;
      default:
        if (cp >= 0x20) {
          out.append(s.substr(start, i - start));
          continue;
        }
    }
    // \u00XX for control characters and the characters kept out of texts
    // that might end up inside HTML.
    out += "\\u";
    out += digits[(cp >> 12) & 15];
    out += digits[(cp >> 8) & 15];
    out += digits[(cp >> 4) & 15];
    out += digits[cp & 15];
  }
  out += '"';
}

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// One value that is not a container with members: written whole.
template <class J>
void writeLeaf(std::string& out, const J& v, const JsonStyle& st) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      if (st.numbersAsFloat) out += formatJSONNumber(static_cast<double>(v.template get<int64_t>()));
      else out += std::to_string(v.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      if (st.numbersAsFloat) out += formatJSONNumber(static_cast<double>(v.template get<uint64_t>()));
      else out += std::to_string(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += formatJSONNumber(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      appendEscaped(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array:
      out += "[]";
      return;
    case nlohmann::json::value_t::object:
      out += "{}";
      return;
    default:  // null, discarded, binary
      out += "null";
      return;
  }
}

// Writes without recursion: the open containers are kept on a heap stack, so no depth of value
// can exhaust the thread's stack.
template <class J>
void write(std::string& out, const J& root, const JsonStyle& st) {
  struct Open {
    const J* v;
    typename J::const_iterator next;
  };
  std::vector<Open> open;
  auto begin = [&](const J& v) {
    if (!v.is_structured() || v.empty()) return writeLeaf(out, v, st);
    out += v.is_array() ? '[' : '{';
    open.push_back({&v, v.cbegin()});
  };
  begin(root);
  while (!open.empty()) {
    Open& top = open.back();
    const size_t depth = open.size();
    if (top.next == top.v->cend()) {
      if (st.indent) newline(out, static_cast<int>(depth - 1));
      out += top.v->is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (top.next != top.v->cbegin()) out += ',';
    if (st.indent) newline(out, static_cast<int>(depth));
    if (top.v->is_object()) {
      appendEscaped(out, top.next.key());
      out += st.indent ? ": " : ":";
    }
    const J& child = *top.next;
    ++top.next;
    begin(child);  // may grow open; top is not used after this
  }
}

// Replaces bytes that are not valid UTF-8 with U+FFFD, as lenient readers do,
// so that one stray byte in a name does not make a whole document unreadable.
std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    if (decodeUtf8(s, i) < 0) out += "\xEF\xBF\xBD";
    else out.append(s.substr(start, i - start));
  }
  return out;
}

// End of the first JSON value in s (after leading white space), or npos when
// it does not end within s. Only finds the boundary; the parser judges syntax.
size_t firstValueEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i == s.size()) return std::string_view::npos;
  char c = s[i];
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') ++i;
      else if (s[i] == '"') return i + 1;
    }
    return std::string_view::npos;
  }
  if (c != '{' && c != '[') {
    while (i < s.size() && !strchr(" \t\r\n,]}[{\"", s[i])) ++i;
    return i;
  }
  int depth = 0;
  bool inString = false;
  for (; i < s.size(); ++i) {
    char ch = s[i];
    if (inString) {
      if (ch == '\\') ++i;
      else if (ch == '"') inString = false;
      continue;
    }
    if (ch == '"') inString = true;
    else if (ch == '{' || ch == '[') ++depth;
    else if (ch == '}' || ch == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

std::string parserMessage(const std::exception& e) {
  // Drop the library's "[json.exception.parse_error.101] " prefix.
  std::string m = e.what();
  if (!m.empty() && m[0] == '[') {
    auto pos = m.find("] ");
    if (pos != std::string::npos) m = m.substr(pos + 2);
  }
  return m;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// "\"name\" is <is>, not <want>", built by appending (GCC 12 warns falsely about overlapping
// copies in chains of literal + std::string).
std::string memberTypeError(std::string_view name, std::string_view is, std::string_view want) {
  std::string m = "\"";
  m += name;
  m += "\" is ";
  m += is;
  m += ", not ";
  m += want;
  return m;
}

const char* typeName(const OJson& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "a text";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "a list";
    default: return v.is_number() ? "a number" : "a value";
  }
}

}  // namespace

std::string formatJSONNumber(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // The shortest digits that read back as d, then laid out in plain or
  // exponent form: 1e20 prints as 100000000000000000000, 2^64 as
  // 18446744073709552000 (not its exact 18446744073709551616).
  ShortestDecimal sd = shortestDecimal(d);
  bool neg = sd.negative;
  int exp10 = sd.exp10;
  const std::string& digits = sd.digits;

  double a = std::fabs(d);
  std::string out = neg ? "-" : "";
  if (a < 1e-6 || a >= 1e21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    // The exponent keeps its sign and no leading zero: 1e+21, 1e-7.
    return out + (exp10 < 0 ? "e-" : "e+") + std::to_string(exp10 < 0 ? -exp10 : exp10);
  }
  int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

void wipeStrings(OJson& root) {
  std::vector<OJson*> todo{&root};
  while (!todo.empty()) {
    OJson* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      secureZero(v->get_ref<std::string&>());
    } else if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
}

std::string encodeJSON(const Json& v, JsonStyle style) {
  std::string out;
  write(out, v, style);
  return out;
}

std::string errorText(const Json& reply) {
  auto it = reply.find("error");
  if (it == reply.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  return encodeJSON(*it, JsonStyle{.numbersAsFloat = true});
}

std::string encodeJSON(const OJson& v, JsonStyle style) {
  std::string out;
  write(out, v, style);
  return out;
}

namespace {

// True when containers nest more than kMaxDepth deep anywhere in text (strings skipped). A scan
// of its own, not the library's parser callback: with a callback the library looks through the
// enclosing container for discarded members each time a member ends, which makes a reply of
// many small objects cost the square of their number.
bool nestsTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (inString) {
      if (ch == '\\') ++i;
      else if (ch == '"') inString = false;
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '{' || ch == '[') {
      if (++depth > kMaxDepth) return true;
    } else if (ch == '}' || ch == ']') {
      --depth;
    }
  }
  return false;
}

template <class J>
Result<J> parseAs(std::string_view text) {
  std::string clean = sanitizeUtf8(text);
  if (nestsTooDeep(clean)) return Error("exceeded max depth");
  try {
    return J::parse(clean);
  } catch (const std::exception& e) {
    return Error(parserMessage(e));
  }
}

std::string_view firstValue(std::string_view text) {
  size_t end = firstValueEnd(text);
  return text.substr(0, end == std::string_view::npos ? text.size() : end);
}

}  // namespace

Result<OJson> parseJSON(std::string_view text) { return parseAs<OJson>(text); }
Result<OJson> parseFirstJSON(std::string_view text) { return parseAs<OJson>(firstValue(text)); }
Result<Json> parseFirstGeneric(std::string_view text) { return parseAs<Json>(firstValue(text)); }

Json toGeneric(const OJson& v) {
  // Both types share the same text form, so a round trip through the
  // library's own writer is exact and keeps numbers as they are.
  return Json::parse(v.dump());
}

FieldReader::FieldReader(const OJson& object, std::string context) : obj_(object), context_(std::move(context)) {
  if (!obj_.is_object() && !obj_.is_null()) fail("is " + std::string(typeName(obj_)) + ", not an object");
}

const OJson* FieldReader::raw(std::string_view name) const {
  if (!obj_.is_object()) return nullptr;
  const OJson* found = nullptr;
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    if (equalFold(it.key(), name) && !it.value().is_null()) found = &it.value();
  }
  return found;
}

void FieldReader::fail(std::string message) {
  if (!error_) error_ = Error(context_.empty() ? message : context_ + ": " + message);
}

void FieldReader::text(std::string_view name, std::string& out) {
  if (!obj_.is_object()) return;
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    if (!equalFold(it.key(), name) || it.value().is_null()) continue;
    if (it.value().is_string()) out = it.value().get<std::string>();
    else fail(memberTypeError(name, typeName(it.value()), "a text"));
  }
}

void FieldReader::boolean(std::string_view name, bool& out) {
  if (!obj_.is_object()) return;
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    if (!equalFold(it.key(), name) || it.value().is_null()) continue;
    if (it.value().is_boolean()) out = it.value().get<bool>();
    else fail(memberTypeError(name, typeName(it.value()), "true or false"));
  }
}

void FieldReader::integer(std::string_view name, int64_t& out) {
  if (!obj_.is_object()) return;
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    if (!equalFold(it.key(), name) || it.value().is_null()) continue;
    const OJson& v = it.value();
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<int64_t>();
    } else if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(v.get<uint64_t>());
    } else {
      fail(memberTypeError(name, v.is_number() ? "not a whole number in range" : typeName(v), "a whole number"));
    }
  }
}

}  // namespace tavrin
