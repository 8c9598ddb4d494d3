#pragma once
// A request body framed by Content-Length or by chunked transfer coding, read from the bytes
// that follow the head. Failures of the stream (a time-out, the end) end the body early; done()
// tells whether it was read to its end, which decides whether the connection can serve another.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/bufreader.h"

namespace tavrin::http {

class BodyReader {
 public:
  explicit BodyReader(BufReader& in) : in_(in) {}

  void setLength(uint64_t n);
  void setChunked();
  bool done() const { return done_; }

  // At most limit bytes of the body, fewer at its end or when the stream fails.
  std::string read(size_t limit);

 private:
  // Moves to the next chunk; sets done_ after the last one and its trailers.
  bool nextChunk();
  bool fail();

  BufReader& in_;
  uint64_t remaining_ = 0;
  bool chunked_ = false;
  bool done_ = true;
  bool broken_ = false;
  bool needCRLF_ = false;  // the chunk just read still owes its "\r\n"
};

}  // namespace tavrin::http
