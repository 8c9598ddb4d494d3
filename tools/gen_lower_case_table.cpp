// Build-time generator of util/text's lower-case table.
//
//   gen_lower_case_table <UnicodeData.txt> <output.cpp>
//
// Reads the simple lower-case mapping (field 13) of every code point in the Unicode character
// database and writes it as runs of code points that share one delta, each run either
// consecutive (stride 1) or every other code point (stride 2, the capital/small pairs of most
// Latin, Greek and Cyrillic blocks). About 1,400 mappings fold into a few hundred runs that
// toLower binary-searches. Runs never overlap: a stride-2 run ends where the code point between
// two of its members has a mapping of its own.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Mapping {
  uint32_t cp;
  uint32_t lower;
};

struct Run {
  uint32_t first, last;
  int64_t delta;
  uint32_t stride;
};

bool parseHex(const std::string& s, uint32_t& out) {
  if (s.empty() || s.size() > 6) return false;
  out = 0;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else return false;
    out = out << 4 | static_cast<uint32_t>(v);
  }
  return out <= 0x10FFFF;
}

std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t semi = line.find(';', start);
    fields.push_back(line.substr(start, semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return fields;
}

// Reads every mapping, in ascending code-point order; an empty vector and a message on failure.
std::vector<Mapping> readMappings(const char* path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = std::string("cannot open ") + path;
    return {};
  }
  std::vector<Mapping> out;
  std::string line;
  uint32_t previous = 0;
  bool first = true;
  for (size_t lineNo = 1; std::getline(in, line); ++lineNo) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto fields = splitFields(line);
    uint32_t cp;
    if (fields.size() != 15 || !parseHex(fields[0], cp)) {
      error = std::string(path) + ":" + std::to_string(lineNo) + ": not a UnicodeData.txt line";
      return {};
    }
    if (!first && cp <= previous) {
      error = std::string(path) + ":" + std::to_string(lineNo) + ": code points out of order";
      return {};
    }
    first = false;
    previous = cp;
    // The "<..., First>"/"<..., Last>" lines of the large blocks carry no case mappings.
    if (fields[13].empty()) continue;
    uint32_t lower;
    if (!parseHex(fields[13], lower) || (lower >= 0xD800 && lower <= 0xDFFF)) {
      error = std::string(path) + ":" + std::to_string(lineNo) + ": bad lower-case mapping";
      return {};
    }
    out.push_back({cp, lower});
  }
  if (out.empty()) error = std::string(path) + " holds no lower-case mappings";
  return out;
}

std::vector<Run> foldIntoRuns(const std::vector<Mapping>& mappings) {
  std::vector<Run> runs;
  for (const auto& m : mappings) {
    int64_t delta = int64_t(m.lower) - int64_t(m.cp);
    if (!runs.empty()) {
      Run& r = runs.back();
      uint32_t gap = m.cp - r.last;
      bool single = r.first == r.last;
      if (delta == r.delta && ((single && (gap == 1 || gap == 2)) || (!single && gap == r.stride))) {
        r.stride = gap;
        r.last = m.cp;
        continue;
      }
    }
    runs.push_back({m.cp, m.cp, delta, 1});
  }
  return runs;
}

std::string render(const std::vector<Run>& runs, size_t mappingCount) {
  std::ostringstream out;
  out << "// Generated at build time by tools/gen_lower_case_table.cpp from UnicodeData.txt: "
      << mappingCount << " simple lower-case mappings.\n"
      << "#include \"util/lower_case_table.h\"\n\n"
      << "namespace tavrin {\n\n"
      << "namespace {\n"
      << "constexpr LowerCaseRun kRuns[] = {\n";
  for (const auto& r : runs) {
    char line[96];
    std::snprintf(line, sizeof line, "    {0x%05X, 0x%05X, %lld, %u},\n", static_cast<unsigned>(r.first),
                  static_cast<unsigned>(r.last), static_cast<long long>(r.delta), static_cast<unsigned>(r.stride));
    out << line;
  }
  out << "};\n"
      << "}  // namespace\n\n"
      << "std::span<const LowerCaseRun> lowerCaseRuns() { return kRuns; }\n\n"
      << "}  // namespace tavrin\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <UnicodeData.txt> <output.cpp>\n", argv[0]);
    return 2;
  }
  std::string error;
  auto mappings = readMappings(argv[1], error);
  if (mappings.empty()) {
    std::fprintf(stderr, "gen_lower_case_table: %s\n", error.c_str());
    return 1;
  }
  std::string text = render(foldIntoRuns(mappings), mappings.size());
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "gen_lower_case_table: cannot write %s\n", argv[2]);
    std::remove(argv[2]);
    return 1;
  }
  return 0;
}
