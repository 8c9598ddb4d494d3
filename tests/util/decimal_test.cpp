#include "util/decimal.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#if !defined(__APPLE__)
#include <charconv>
#endif

namespace tavrin {
namespace {

std::string scientific(const ShortestDecimal& r) {
  std::string s = r.negative ? "-" : "";
  s += r.digits.substr(0, 1);
  if (r.digits.size() > 1) s += "." + r.digits.substr(1);
  char e[16];
  std::snprintf(e, sizeof e, "e%c%02d", r.exp10 < 0 ? '-' : '+', std::abs(r.exp10));
  return s + e;
}

TEST(ShortestDecimal, KnownValues) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1, "1e+00"},
      {0.1, "1e-01"},
      {-0.3, "-3e-01"},
      {123.456, "1.23456e+02"},
      {100, "1e+02"},
      {9.999999999999999e22, "1e+23"},        // the double nearest 1e23
      {5e-324, "5e-324"},                     // the smallest subnormal
      {DBL_MAX, "1.7976931348623157e+308"},
      {DBL_MIN, "2.2250738585072014e-308"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {9007199254740993.0, "9.007199254740992e+15"},  // 2^53 + 1 is not a double
      {0.30000000000000004, "3.0000000000000004e-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(scientific(shortestDecimal(c.v)), c.want) << c.want;
}

#if !defined(__APPLE__)
// Where the standard library has floating-point to_chars, ours must write the same digits:
// every power of two (where the range that reads back is lopsided), the edges of the
// subnormals, and random bit patterns.
double fromBits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

std::string reference(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  return std::string(buf, r.ptr);
}

TEST(ShortestDecimal, MatchesToCharsOnPowersOfTwoEdgesAndRandomDoubles) {
  int mismatches = 0;
  auto check = [&](double d) {
    if (!std::isfinite(d) || d == 0) return;
    std::string got = scientific(shortestDecimal(d)), want = reference(d);
    if (got != want && ++mismatches <= 10) ADD_FAILURE() << "got " << got << ", want " << want;
  };
  for (int e = -1074; e <= 1023; ++e) {
    double p = std::ldexp(1.0, e);
    check(p);
    check(std::nextafter(p, 0.0));
    check(std::nextafter(p, INFINITY));
  }
  for (uint64_t bits = 1; bits < 2000; ++bits) check(fromBits(bits));
  std::mt19937_64 rng(0x7461767269);
  for (int i = 0; i < 300000; ++i) check(fromBits(rng()));
  // Integers as counters and times arrive: their shortest forms are what JSON shows.
  for (int i = 0; i < 100000; ++i) check(static_cast<double>(rng() >> (rng() % 64)));
  EXPECT_EQ(mismatches, 0);
}
#endif

}  // namespace
}  // namespace tavrin
