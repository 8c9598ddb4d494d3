#pragma once
// What a failed test shows of the programs it drove: a daemon's own account of what went wrong
// is usually the quickest explanation of a failed expectation about it.
#include <cstddef>
#include <string>
#include <vector>

namespace tavrin::testing {

// The last n lines of text (all of it when it has fewer).
std::string lastLines(const std::string& text, size_t n);

// When the running test has failed, prints the last `lines` lines of each file under a heading
// naming who wrote it and the file; prints nothing otherwise.
void printOutputIfFailed(const std::string& who, const std::vector<std::string>& paths, size_t lines = 200);

}  // namespace tavrin::testing
