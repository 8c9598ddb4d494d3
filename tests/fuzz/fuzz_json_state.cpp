// libFuzzer target: JSON as the agent reads it (whole texts, first values, generic maps) and
// the state file. What parses must print, what is printed must parse, and from then on printing
// and parsing must agree (the first print may differ: -0.0 prints as -0, which reads as 0).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/state.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin;
  std::string text(reinterpret_cast<const char*>(data), size);

  if (auto v = parseJSON(text)) {
    auto back = parseJSON(encodeJSON(*v));
    if (!back) abort();
    std::string twice = encodeJSON(*back);
    auto again = parseJSON(twice);
    if (!again || encodeJSON(*again) != twice) abort();
    (void)encodeJSON(*v, JsonStyle{true, true});
  }
  (void)parseFirstJSON(text);
  if (auto g = parseFirstGeneric(text)) (void)encodeJSON(*g);

  Store store;
  if (!store.decode(text)) {
    std::string once = store.encode();
    Store again;
    if (Error e = again.decode(once)) abort();
    if (again.encode() != once) abort();
  }
  return 0;
}
