#pragma once
// JSON reading and writing with the conventions of the agent's files and APIs:
// two-space or compact layout, "<", ">" and "&" escaped inside texts, generic
// maps with keys ascending, records in field order, members of records matched
// without regard to case.
//
// This header pulls in the full JSON library: include it only from the few
// units that encode or decode JSON.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tavrin {

using Json = nlohmann::json;           // generic map: keys ascending
using OJson = nlohmann::ordered_json;  // record: members in the order written

struct JsonStyle {
  bool indent = false;       // two blanks per level, "key": value
  bool numbersAsFloat = false;  // print every number as a 64-bit float would print
};

std::string encodeJSON(const Json& v, JsonStyle style = {});
std::string encodeJSON(const OJson& v, JsonStyle style = {});

// The plain printed form of a reply's "error" member: a text as it is, "<nil>" when it is
// missing or null, any other value as compact JSON with numbers as floats print.
std::string errorText(const Json& reply);

// The shortest text of a float as JSON writers print it: whole numbers without
// fraction or exponent, exponent form below 1e-6 and from 1e21.
std::string formatJSONNumber(double d);

// Parses text that holds exactly one JSON value (white space around it allowed).
Result<OJson> parseJSON(std::string_view text);
// Parses the first JSON value of text and ignores whatever follows it.
Result<OJson> parseFirstJSON(std::string_view text);

// The same into a generic map (keys ascending), as replies are read.
Result<Json> parseFirstGeneric(std::string_view text);

// Wipes every text value of the tree in place (they end up empty), walking it without
// recursion: for trees that held secrets, before they go away.
void wipeStrings(OJson& root);

// Converts a record-ordered value to a generic map (keys ascending).
Json toGeneric(const OJson& v);

// Fills record fields from the members of a JSON object. A member is matched
// to a field by exact name, else without regard to case; when several match,
// the last one in the text wins. A null member leaves the field as it is.
// A member of the wrong type leaves the field as it is and is remembered as
// the first type error, which strict readers report and lenient ones ignore.
class FieldReader {
 public:
  FieldReader(const OJson& object, std::string context);

  void text(std::string_view name, std::string& out);
  void boolean(std::string_view name, bool& out);
  void integer(std::string_view name, int64_t& out);
  // The member's raw value, or nullptr when absent or null.
  const OJson* raw(std::string_view name) const;

  void fail(std::string message);
  const Error& error() const { return error_; }

 private:
  const OJson& obj_;
  std::string context_;
  Error error_;
};

}  // namespace tavrin
