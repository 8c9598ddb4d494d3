#include "util/decimal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tavrin {

namespace {

// Mantissa digits and decimal exponent of |d| correctly rounded to `precision` digits.
ShortestDecimal rounded(double a, int precision) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*e", precision - 1, a);
  ShortestDecimal r;
  const char* p = buf;
  for (; *p != 'e'; ++p) {
    if (*p != '.') r.digits += *p;
  }
  r.exp10 = std::atoi(p + 1);
  return r;
}

// The neighbour one unit away in the last digit (up or down), renormalised when a carry or
// borrow moves the leading digit.
ShortestDecimal step(ShortestDecimal r, bool up) {
  std::string& s = r.digits;
  size_t i = s.size();
  while (i-- > 0) {
    if (up ? s[i] != '9' : s[i] != '0') {
      s[i] = static_cast<char>(s[i] + (up ? 1 : -1));
      break;
    }
    s[i] = up ? '0' : '9';
  }
  if (up && i == static_cast<size_t>(-1)) {  // 99..9 + 1: one more digit
    s.insert(s.begin(), '1');
    s.pop_back();
    ++r.exp10;
  } else if (!up && s[0] == '0') {  // 10..0 - 1: one digit fewer
    s.erase(s.begin());
    s.push_back('9');
    --r.exp10;
  }
  return r;
}

double value(const ShortestDecimal& r) {
  std::string text = r.digits.substr(0, 1) + "." + r.digits.substr(1) + "e" + std::to_string(r.exp10);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

ShortestDecimal shortestDecimal(double d) {
  double a = std::fabs(d);
  ShortestDecimal best;
  // 17 significant digits always read back as the same double.
  for (int precision = 1; precision <= 17; ++precision) {
    ShortestDecimal r = rounded(a, precision);
    if (value(r) == a) {
      best = r;
      break;
    }
    // The nearest decimal of this length may lie outside the range that reads back as a while
    // its neighbour lies inside: at a power of two the range is narrower below a than above.
    ShortestDecimal up = step(r, true);
    if (value(up) == a) {
      best = up;
      break;
    }
    ShortestDecimal down = step(r, false);
    if (value(down) == a) {
      best = down;
      break;
    }
  }
  while (best.digits.size() > 1 && best.digits.back() == '0') best.digits.pop_back();
  best.negative = std::signbit(d);
  return best;
}

}  // namespace tavrin
