/*
 * Prints the tail of the output files of the programs a test drove, but only once that test has
 * failed.
 */
#include "support/failure_output.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/process.h"

namespace tavrin::testing {

std::string lastLines(const std::string& text, size_t n) {
  if (n == 0) return "";
  // A final line feed ends the last line rather than starting another.
  size_t pos = text.size();
  if (pos > 0 && text[pos - 1] == '\n') pos--;
  // Walks back one line feed per line. For "a\nb\nc\n" and n = 2, pos starts at 5, the feeds at 3
  // and 1 are found, and the result is "b\nc\n".
  while (pos > 0) {
    size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string::npos) return text;
    if (--n == 0) return text.substr(nl + 1);
    pos = nl;
  }
  return text;
}

void printOutputIfFailed(const std::string& who, const std::vector<std::string>& paths, size_t lines) {
  if (!::testing::Test::HasFailure()) return;
  for (const auto& path : paths) {
    std::string text = readFile(path);
    std::string tail = lastLines(text, lines);
    const char* cut = tail.size() < text.size() ? ", last lines" : "";
    printf("---- %s: %s (%zu bytes%s) ----\n%s", who.c_str(), path.c_str(), text.size(), cut, tail.c_str());
    if (!tail.empty() && tail.back() != '\n') printf("\n");
    printf("---- end of %s ----\n", path.c_str());
  }
  fflush(stdout);
}

}  // namespace tavrin::testing
