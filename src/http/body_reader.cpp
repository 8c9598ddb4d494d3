/*
 * Hands out a request body in pieces and asks the buffered reader for no body bytes past its end.
 * setLength or setChunked picks the framing before read is called. read then counts down
 * remaining_, and in chunked form calls nextChunk when it reaches zero. Once broken_ is set, later
 * reads return nothing.
 */
#include "http/body_reader.h"

#include <algorithm>

#include "util/text.h"

namespace tavrin::http {
namespace {

// A chunk-size line, and all trailer lines together, stay below this.
constexpr size_t kChunkLineMax = 4096;

}  // namespace

void BodyReader::setLength(uint64_t n) {
  remaining_ = n;
  chunked_ = false;
  done_ = n == 0;
}

void BodyReader::setChunked() {
  chunked_ = true;
  done_ = false;
}

std::string BodyReader::read(size_t limit) {
  std::string out;
  char tmp[16384];
  while (out.size() < limit && !done_ && !broken_) {
    if (chunked_ && remaining_ == 0 && !nextChunk()) break;
    // nextChunk also succeeds on the last chunk, leaving remaining_ at 0; reading zero bytes would
    // then be taken for a broken stream.
    if (done_) break;
    size_t want = size_t(std::min<uint64_t>({remaining_, limit - out.size(), sizeof tmp}));
    auto n = in_.read(tmp, want);
    if (!n || *n == 0) {
      broken_ = true;
      break;
    }
    out.append(tmp, *n);
    remaining_ -= *n;
    if (remaining_ == 0) {
      if (chunked_)
        needCRLF_ = true;
      else
        done_ = true;
    }
  }
  return out;
}

bool BodyReader::nextChunk() {
  if (needCRLF_) {
    auto crlf = in_.readLine(0);
    if (!crlf) return fail();
    needCRLF_ = false;
  }
  auto l = in_.readLine(kChunkLineMax);
  if (!l) return fail();
  std::string size = l->substr(0, l->find(';'));
  // Fifteen hex digits fill at most 60 bits, so n can't overflow. "1a;x" gives 1 * 16 + 10 = 26.
  if (size.empty() || size.size() > 15) return fail();
  uint64_t n = 0;
  for (char c : size) {
    int v = hexDigitValue(c);
    if (v < 0) return fail();
    n = n * 16 + uint64_t(v);
  }
  if (n == 0) {
    // Trailers up to the blank line.
    size_t seen = 0;
    for (;;) {
      auto t = in_.readLine(kChunkLineMax);
      if (!t) return fail();
      if (t->empty()) break;
      if ((seen += t->size()) > kChunkLineMax) return fail();
    }
    done_ = true;
    return true;
  }
  remaining_ = n;
  return true;
}

bool BodyReader::fail() {
  broken_ = true;
  return false;
}

}  // namespace tavrin::http
