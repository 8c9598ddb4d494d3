#pragma once
// What the command line prints: JSON replies, text tables and the plain forms of values.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Aligns tab-separated cells: every column but the last is padded with blanks
// to its widest cell (in code points) plus 2; the whole table is laid out at once.
class Table {
 public:
  void row(std::vector<std::string> cells);
  std::string render() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

// Indented JSON with keys ascending and one line feed, to standard output.
void printJSON(const nlohmann::json& value);

// Writes text to standard output as it is.
void printText(const std::string& text);

// The member key of a reply object; null when it is missing or the reply is no object.
const nlohmann::json* replyMember(const nlohmann::json& reply, std::string_view key);

// A /status reply as the summary line and the networks table; as the networks table alone; as
// the peers table, of the network filter names when there is one.
void printStatus(const nlohmann::json& reply);
void printNetworks(const nlohmann::json& reply);
void printPeers(const nlohmann::json& reply, const std::string* filter);

// "-" for 0, else "Ns ago" below a minute and "Nm ago" above.
std::string ago(int64_t seconds);
// 1023B, 1KB, 2KB (halves to even), ..., 1.5TB.
std::string bytesH(double count);
// A value in plain form: texts unchanged, true/false, "<nil>" for missing or null.
std::string plainValue(const nlohmann::json* v);

}  // namespace tavrin
