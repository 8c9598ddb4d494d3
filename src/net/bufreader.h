#pragma once
// A read buffer over a connection. Protocol handlers read their handshake through it; bytes the
// peer sent ahead stay in the buffer and come out of read() before anything else.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/conn.h"
#include "util/error.h"

namespace tavrin {

// The messages of readLine()'s refusals. Callers tell them apart from failures of the stream by
// their kinds: TooLarge for a line over the limit, Malformed for a control character.
inline constexpr std::string_view kLineTooLong = "line too long";
inline constexpr std::string_view kControlInLine = "control character in line";

class BufReader {
 public:
  explicit BufReader(Conn& conn, size_t size = 4096);

  // The next byte, left in the buffer.
  Result<uint8_t> peekByte();
  // Buffered bytes first; when the buffer is empty, large reads go straight to the connection.
  // 0 at end of stream.
  Result<size_t> read(void* buf, size_t n);
  // Exactly n bytes. "EOF" when the stream ended before the first byte, "unexpected EOF" after.
  Error readFull(void* buf, size_t n);
  // One line without its "\n" or "\r\n". A line longer than maxLen bytes (terminator not counted)
  // fails with "line too long" as soon as that is known, without waiting for its end. With
  // textOnly, a control character other than tab and carriage return (or DEL) fails the same
  // way at once, so that binary input is turned away before its line would end.
  Result<std::string> readLine(size_t maxLen, bool textOnly = false);

  size_t buffered() const { return w_ - r_; }
  // Hands over the buffered bytes, leaving the buffer empty: for whoever reads the connection
  // directly from here on.
  std::string takeBuffered();

 private:
  // One read into the free space; 0 at end of stream.
  Result<size_t> fill();

  Conn& conn_;
  size_t size_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t r_ = 0, w_ = 0;
};

}  // namespace tavrin
