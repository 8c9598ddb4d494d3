#pragma once
// Text output helpers of the command line.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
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

// "-" for 0, else "Ns ago" below a minute and "Nm ago" above.
std::string ago(int64_t seconds);
// 1023B, 1KB, 2KB (halves to even), ..., 1.5TB.
std::string bytesH(double count);
// A value in plain form: texts unchanged, true/false, "<nil>" for missing or null.
std::string plainValue(const nlohmann::json* v);

}  // namespace tavrin
