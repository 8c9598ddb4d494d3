// The HTTP/1.x request-head reader: what it accepts, what it refuses, and its limits.
#include <gtest/gtest.h>

#include <cstring>

#include "net/bufreader.h"
#include "net/http_head.h"

namespace tavrin {
namespace {

// Serves a fixed byte string, then end of stream.
class StringConn : public Conn {
 public:
  explicit StringConn(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(void* buf, size_t n) override {
    // Once the data is used up k is 0, and a successful read of 0 bytes is how the end of the
    // stream is told. The "EOF" refusals below come from this.
    size_t k = std::min(n, data_.size() - off_);
    std::memcpy(buf, data_.data() + off_, k);
    off_ += k;
    return k;
  }
  // Writes are dropped and deadlines ignored, since reading from a string never blocks.
  Error write(const void*, size_t) override { return {}; }
  Error close() override { return {}; }
  void setReadDeadline(Deadline) override {}
  void setWriteDeadline(Deadline) override {}
  Addr localAddr() const override { return {}; }
  Addr remoteAddr() const override { return {}; }

 private:
  std::string data_;
  size_t off_ = 0;
};

// The connection and its reader end with this call, so whatever follows the head is lost. Tests
// that look at the body build their own BufReader. refusal may be null when the caller does not
// want the status.
Result<HttpRequestHead> parse(const std::string& text, const HttpHeadLimits& lim = {}, int* refusal = nullptr) {
  StringConn c(text);
  BufReader br(c);
  return readRequestHead(br, lim, refusal);
}

TEST(HttpHead, AcceptedForms) {
  struct Case {
    std::string text, method, urlHost, requestURI;
  };
  const Case cases[] = {
      {"GET http://example.com/a/b?x=1 HTTP/1.1\r\nHost: other\r\n\r\n", "GET", "example.com", "/a/b?x=1"},
      {"GET http://example.com HTTP/1.1\r\n\r\n", "GET", "example.com", "/"},
      {"GET http://example.com?q HTTP/1.1\r\n\r\n", "GET", "example.com", "/?q"},
      {"GET http://user:pw@[::1]:8080/x HTTP/1.0\n\n", "GET", "[::1]:8080", "/x"},
      {"POST HTTP://h.example:81/ HTTP/1.1\r\n\r\n", "POST", "h.example:81", "/"},
      {"GET /only/path HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "", "/only/path"},
      {"GET http:/no-authority HTTP/1.1\r\n\r\n", "GET", "", "/no-authority"},
      {"OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS", "", "*"},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", "CONNECT", "example.com:443", ""},
      {"CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n", "CONNECT", "[2001:db8::1]:443", ""},
      {"CONNECT / HTTP/1.1\r\nHost: h:1\r\n\r\n", "CONNECT", "", "/"},
  };
  for (const Case& c : cases) {
    auto h = parse(c.text);
    ASSERT_TRUE(h) << c.text << ": " << h.error().message();
    EXPECT_EQ(h->method, c.method);
    EXPECT_EQ(h->urlHost, c.urlHost) << c.text;
    EXPECT_EQ(h->requestURI, c.requestURI) << c.text;
  }
}

TEST(HttpHead, PathIsDecodedAndHostComesFromTheTargetFirst) {
  struct Case {
    std::string text, path, host;
  };
  // path drops the query and decodes what is left, so "%2f" turns into a real slash and "/b%2fc"
  // can't be told from "/b/c" afterwards. host takes the target's authority and falls back to the
  // Host field only when the target has none. An empty Host field is accepted.
  const Case cases[] = {
      {"POST /b%2fc?q=%zz HTTP/1.1\r\nHost: y\r\n\r\n", "/b/c", "y"},  // the query is not decoded
      {"PUT http://127.0.0.1:1/p HTTP/1.0\r\n\r\n", "/p", "127.0.0.1:1"},
      {"GET http://u@h:2?x HTTP/1.1\r\nHost: other\r\n\r\n", "/", "h:2"},
      {"OPTIONS * HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "", "[::1]:80"},
      {"CONNECT h:443 HTTP/1.1\r\nHost: x\r\n\r\n", "", "h:443"},
      {"GET /a%41 HTTP/1.1\r\nHost:\r\n\r\n", "/aA", ""},
  };
  for (const Case& c : cases) {
    auto h = parse(c.text);
    ASSERT_TRUE(h) << c.text << ": " << h.error().message();
    EXPECT_EQ(h->path, c.path) << c.text;
    EXPECT_EQ(h->host, c.host) << c.text;
  }
}

TEST(HttpHead, RefusalsCarryTheStatusToAnswer) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    int status;
    std::string reason;
  };
  // The status separates a malformed head (400) from a well-formed one that asks for something
  // unsupported: 505 for the version, 501 for the transfer coding, 431 for the size. 0 means that
  // the stream ended before a whole head arrived.
  const Case cases[] = {
      {"", 0, "EOF"},                                     // nothing to answer: the stream ended
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0, "EOF"},
      {"\r\n", 400, "empty request line"},
      {"\x16\x03\x01\x02\x01garbage\r\n\r\n"s, 400, "malformed request line"},
      {"GET / HTTP/2.0\r\n\r\n", 505, "unsupported protocol version"},
      {"GET / HTTP/1.2x\r\n\r\n", 400, "malformed HTTP version"},
      {"GET /%zz HTTP/1.1\r\n\r\n", 400, "malformed request target"},
      {"GET /%4 HTTP/1.1\r\n\r\n", 400, "malformed request target"},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", 400, "folded header lines are not accepted"},
      {"GET / HTTP/1.1\r\nA: b\x01\r\n\r\n"s, 400, "invalid header value"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400, "too many Host headers"},
      {"GET / HTTP/1.1\r\nHost: a%b\r\n\r\n", 400, "malformed Host header"},
      {"GET / HTTP/1.1\r\nContent-Length: 1234567890123456\r\n\r\n", 400, "bad Content-Length"},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501, "unsupported transfer encoding"},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 431, "line too long"},
  };
  for (const Case& c : cases) {
    // Starting from -1 shows that the reader itself stored the 0 expected in the end-of-stream
    // cases.
    int refusal = -1;
    auto h = parse(c.text, {}, &refusal);
    // The text is cut to 40 characters so that the 9000-character target does not fill the failure
    // output.
    ASSERT_FALSE(h) << c.text.substr(0, 40);
    EXPECT_EQ(refusal, c.status) << c.text.substr(0, 40);
    EXPECT_EQ(h.error().message(), c.reason) << c.text.substr(0, 40);
  }
  int refusal = -1;
  ASSERT_TRUE(parse("GET / HTTP/1.1\r\n\r\n", {}, &refusal));
  // Success stores 0 as well, so 0 alone does not tell a good head from an ended stream; callers
  // must look at the result first.
  EXPECT_EQ(refusal, 0);
}

TEST(HttpHead, FieldsOfAReply) {
  StringConn c("Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
  BufReader br(c);
  // readHeadFields starts directly at the fields, with no request line before them, and stops
  // after the blank line.
  auto f = readHeadFields(br, {}, 0);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ(f->size(), 2u);
  // Field names match in any case. An absent field gives a null pointer, so callers have to check
  // before they dereference.
  EXPECT_EQ(*findField(*f, "content-length"), "2");
  EXPECT_EQ(findField(*f, "Host"), nullptr);
  // At 70000 bytes the value is past both the default line limit and the 64 KiB total.
  StringConn bad("X: " + std::string(70000, 'v') + "\r\n\r\n");
  BufReader br2(bad);
  EXPECT_FALSE(readHeadFields(br2, {}, 0));
}

TEST(HttpHead, FieldsAndBodyStayBehind) {
  StringConn c("POST http://h/ HTTP/1.1\r\nHost: h\r\nX-A:  spaced value \t\r\nx-a: second\r\n"
               "Content-Length: 4\r\n\r\nBODY");
  BufReader br(c);
  auto h = readRequestHead(br);
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_EQ(h->fields.size(), 4u);
  // Blanks and tabs around a value are trimmed, while the space inside it stays.
  EXPECT_EQ(h->fields[1].value, "spaced value");
  EXPECT_EQ(*h->get("X-A"), "spaced value");
  // X-A and x-a count as the same field: set() overwrites the first, at index 1, and removes the
  // other, so four fields become three. get() above returned the first of the two.
  h->set("x-A", "one");
  ASSERT_EQ(h->fields.size(), 3u);
  EXPECT_EQ(h->fields[1].value, "one");
  h->del("HOST");
  EXPECT_EQ(h->get("Host"), nullptr);
  char body[5] = {};
  // readFull returns an Error, which is true on failure, hence ASSERT_FALSE. The bytes must come
  // from the same BufReader, because it may have buffered part of the body while reading the head.
  // The fifth, zeroed byte of body ends the string for the comparison.
  ASSERT_FALSE(br.readFull(body, 4));
  EXPECT_STREQ(body, "BODY");
}

TEST(HttpHead, WritesHostFirst) {
  auto h = parse("GET http://h/x HTTP/1.0\r\nAccept: */*\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(h);
  // The target is passed separately, so a request that arrived in absolute form goes out as "/x".
  // The version is written as HTTP/1.1 although 1.0 was read, and Host moves ahead of Accept.
  EXPECT_EQ(writeRequestHead(*h, h->requestURI), "GET /x HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n");
}

TEST(HttpHead, Refused) {
  using namespace std::string_literals;
  // The s suffix keeps embedded zero bytes; without it the SOCKS4 and "b\x00c" cases would be cut
  // at the first one. Several cases guard the body's framing: two differing lengths, or chunked
  // together with Content-Length, would let two readers disagree on where the body ends. Obsolete
  // folding and a space before the colon are refused, not repaired.
  const std::string bad[] = {
      "",                                                  // no request at all
      "GET / HTTP/1.1\r\n",                                // head never ends
      "\x04\x01\x00\x50\x7f\x00\x00\x01\x00\n"s,          // SOCKS4
      "GET  / HTTP/1.1\r\n\r\n",                           // double space
      "GET / HTTP/2.0\r\n\r\n",
      "GET / http/1.1\r\n\r\n",
      "GET /\r\n\r\n",
      "G(T / HTTP/1.1\r\n\r\n",                            // method is not a token
      "GET /a\x01 HTTP/1.1\r\n\r\n",                       // control character in the target
      "GET /\xc3\xa9 HTTP/1.1\r\n\r\n",                    // raw non-ASCII target
      "GET foo HTTP/1.1\r\n\r\n",                          // neither origin nor absolute form
      "GET mailto:x HTTP/1.1\r\n\r\n",
      "GET 1http://h/ HTTP/1.1\r\n\r\n",
      "GET http://h:8o/ HTTP/1.1\r\n\r\n",                 // port with a letter
      "GET http://h h/ HTTP/1.1\r\n\r\n",
      "GET http://[::1/ HTTP/1.1\r\n\r\n",
      "GET http://h%41/ HTTP/1.1\r\n\r\n",
      "CONNECT bad\"host:1 HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nNo-Colon\r\n\r\n",
      "GET / HTTP/1.1\r\nSpace : before\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\x00c\r\n\r\n"s,
      "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
      "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
      "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 1234567890123456\r\n\r\n",  // 16 digits
      "GET /a%zz HTTP/1.1\r\n\r\n",                       // a "%" without two hex digits
      "GET http://h/%4 HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",             // Host that is no authority
      "GET / HTTP/1.1\r\nHost: h:1:2\r\n\r\n",
      "GET / HTTP/3\r\n\r\n",
      "\r\n",                                              // empty request line
  };
  for (const std::string& text : bad) EXPECT_FALSE(parse(text)) << text;
}

// A Host field's IPv6 literal may name a zone as RFC 6874 writes it; whether that is a host to
// serve is the server's to say. Targets, which the proxy dials, take no zone.
TEST(HttpHead, HostWithAZone) {
  // After "%25" a zone needs at least one character, either plain or as a complete percent escape:
  // "%41" passes, while "%4" and "/" do not.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: [fe80::1%25lo]:8744\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: [fe80::1%25eth0.2_x~y-z]\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: [::1%25%41]\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: [fe80::1%lo]:8744\r\n\r\n", false},  // "%" not written as "%25"
      {"GET / HTTP/1.1\r\nHost: [fe80::1%25]:8744\r\n\r\n", false},   // no zone after it
      {"GET / HTTP/1.1\r\nHost: [fe80::1%25l/o]\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: [fe80::1%25%4]\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: fe80%25lo:1\r\n\r\n", false},         // a zone outside brackets
      {"GET http://[fe80::1%25lo]/ HTTP/1.1\r\n\r\n", false},
      {"CONNECT [fe80::1%25lo]:443 HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    int refusal = 0;
    auto h = parse(c.text, {}, &refusal);
    EXPECT_EQ(bool(h), c.ok) << c.text;
    // A zone that is refused is answered with 400, and an accepted one leaves the status at 0.
    EXPECT_EQ(refusal, c.ok ? 0 : 400) << c.text;
  }
}

TEST(HttpHead, Limits) {
  HttpHeadLimits lim;  // the defaults: 8 KiB lines, 100 fields, 64 KiB in all
  // The target alone is 8193 bytes, already over the 8192 allowed for the whole line.
  std::string longTarget = "/" + std::string(8192, 'a');
  EXPECT_FALSE(parse("GET " + longTarget + " HTTP/1.1\r\n\r\n", lim));
  // "X: " takes 3 bytes, so 3 + 8189 = 8192 just fits. One more v makes 8193 and is refused, which
  // shows that the limit is inclusive and leaves out the CRLF.
  std::string field = "X: " + std::string(8189, 'v') + "\r\n";  // exactly 8192 bytes without CRLF
  EXPECT_TRUE(parse("GET / HTTP/1.1\r\n" + field + "\r\n", lim));
  EXPECT_FALSE(parse("GET / HTTP/1.1\r\nX: " + std::string(8190, 'v') + "\r\n\r\n", lim));

  std::string many = "GET / HTTP/1.1\r\n";
  // The fields X-0 to X-99 fill the allowance of 100 exactly, and X-100 below is the one too many.
  for (int i = 0; i < 100; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_TRUE(parse(many + "\r\n", lim));
  EXPECT_FALSE(parse(many + "X-100: v\r\n\r\n", lim));

  std::string big = "GET / HTTP/1.1\r\n";
  // Each line stays under 8192 bytes and nine fields are far below 100, so only the total can
  // fail: 9 lines of 8007 bytes, CRLF included, make 72063, more than 65536. Eight of them would
  // still fit.
  for (int i = 0; i < 9; ++i) big += "X-" + std::to_string(i) + ": " + std::string(8000, 'v') + "\r\n";
  auto r = parse(big + "\r\n", lim);
  ASSERT_FALSE(r);
  // The message is checked to make sure that the total was the limit hit, not the line length.
  EXPECT_EQ(r.error().message(), "request head too large");
}

}  // namespace
}  // namespace tavrin
