// The shortest decimal digits that read back as a given double.
#pragma once

#include <string>

namespace tavrin {

// d = 0.digits... scaled: d == ±digits[0].digits[1..] × 10^exp10, with no trailing zeros.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;  // at least one digit, the first one nonzero (for d != 0)
  int exp10 = 0;
};

// The fewest significant digits whose decimal value reads back as d; among those of that
// length, the one nearest to d. This is what std::to_chars writes for a double, built on
// printf and strtod because Apple's C++ library has floating-point to_chars only from
// macOS 13.3. d must be finite and nonzero.
ShortestDecimal shortestDecimal(double d);

}  // namespace tavrin
