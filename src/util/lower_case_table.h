#pragma once
// The Unicode simple lower-case mapping as runs of code points, generated at build time from the
// Unicode character database (tools/gen_lower_case_table.cpp, cmake/lower_case.cmake). Read
// through toLower (util/text.h).
#include <cstdint>
#include <span>

namespace tavrin {

// Code points first, first + stride, ... up to last (inclusive) lower-case to themselves plus
// delta. Runs ascend by first and never overlap; a code point in no run has no lower case.
struct LowerCaseRun {
  uint32_t first;
  uint32_t last;
  int32_t delta;
  uint32_t stride;  // 1 or 2
};

std::span<const LowerCaseRun> lowerCaseRuns();

}  // namespace tavrin
