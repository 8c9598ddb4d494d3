/*
 * Keeps a window of unread bytes, from r_ up to w_, between the connection and its callers. Bytes
 * enter at w_ and leave at r_, so what one call leaves over is served first by the next.
 * readFull() loops over read(), while readLine() searches the window and refills it until a
 * newline turns up. read() reports end of stream as 0; peekByte(), readFull() and readLine() turn
 * it into an error.
 */
#include "net/bufreader.h"

#include <cstring>

namespace tavrin {

BufReader::BufReader(Conn& conn, size_t size)
    : conn_(conn), size_(size), buf_(new uint8_t[size]) {}

Result<size_t> BufReader::fill() {
  // Moving the unread bytes to the front reclaims consumed space; otherwise a window drained at
  // the buffer's end would leave no room to read into.
  if (r_ > 0) {
    std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  auto n = conn_.read(buf_.get() + w_, size_ - w_);
  if (n) w_ += *n;
  return n;
}

std::string BufReader::takeBuffered() {
  std::string out(reinterpret_cast<const char*>(buf_.get() + r_), w_ - r_);
  r_ = w_ = 0;
  return out;
}

Result<uint8_t> BufReader::peekByte() {
  if (r_ == w_) {
    auto n = fill();
    if (!n) return n.error();
    if (*n == 0) return Error("EOF");
  }
  return buf_[r_];
}

Result<size_t> BufReader::read(void* buf, size_t n) {
  if (n == 0) return size_t(0);
  if (r_ == w_) {
    if (n >= size_) return conn_.read(buf, n);
    r_ = w_ = 0;
    auto got = conn_.read(buf_.get(), size_);
    if (!got) return got.error();
    if (*got == 0) return size_t(0);
    w_ = *got;
  }
  size_t take = std::min(n, w_ - r_);
  std::memcpy(buf, buf_.get() + r_, take);
  r_ += take;
  return take;
}

Error BufReader::readFull(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    auto k = read(p + got, n - got);
    if (!k) return k.error();
    if (*k == 0) return Error(got == 0 ? "EOF" : "unexpected EOF");
    got += *k;
  }
  return {};
}

Result<std::string> BufReader::readLine(size_t maxLen, bool textOnly) {
  std::string line;
  for (;;) {
    const uint8_t* start = buf_.get() + r_;
    const void* nl = std::memchr(start, '\n', w_ - r_);
    size_t take = nl ? size_t(static_cast<const uint8_t*>(nl) - start) : w_ - r_;
    // +1 leaves room for the "\r" of a "\r\n" that is not counted against the limit.
    if (line.size() + take > maxLen + 1) return Error(std::string(kLineTooLong), ErrKind::TooLarge);
    if (textOnly) {
      for (size_t i = 0; i < take; ++i) {
        uint8_t b = start[i];
        if ((b < 0x20 && b != '\t' && b != '\r') || b == 0x7f) return Error(std::string(kControlInLine), ErrKind::Malformed);
      }
    }
    line.append(reinterpret_cast<const char*>(start), take);
    if (nl) {
      r_ += take + 1;
      // Tested on the assembled line, because the carriage return may have come with an earlier
      // fill.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // With maxLen 10, eleven bytes pass the check above and fail here unless the last was a
      // carriage return.
      if (line.size() > maxLen) return Error(std::string(kLineTooLong), ErrKind::TooLarge);
      return line;
    }
    r_ = w_;
    auto n = fill();
    if (!n) return n.error();
    if (*n == 0) return Error(line.empty() ? "EOF" : "unexpected EOF");
  }
}

}  // namespace tavrin
