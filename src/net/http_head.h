#pragma once
// A strict reader and writer for HTTP/1.x heads (start line and header fields), shared by the
// local API's server and client and by the proxy. The body is never read: it stays in the
// BufReader for the caller.
//
// Accepted syntax and hard limits (anything else fails, and the caller should drop the client):
// - lines end in "\r\n" or "\n"; a bare "\r" inside a line is refused, and so is any other
//   control character, as soon as it arrives (binary protocols are turned away at once);
// - the request line and every field line are at most maxLine bytes (8 KiB), the head has at most
//   maxFields fields (100) and at most maxHead bytes in all (64 KiB, each line counted with
//   "\r\n"); a line over the limit fails as soon as the limit is passed, not when the line ends;
// - request line: token SP target SP "HTTP/1.0" or "HTTP/1.1"; the target is visible ASCII;
// - fields: token ":" optional white space, value, optional white space; no white space before
//   the colon, no folded continuation lines, no control characters in values;
// - at most one Host field, holding an authority as below (or nothing), whose IPv6 literal may
//   also name a zone as RFC 6874 writes it ("[fe80::1%25eth0]"); Content-Length only as
//   at most 15 digits (repeats must agree); Transfer-Encoding only "chunked", once, and never
//   together with Content-Length (so a body cannot be framed two ways);
// - targets: origin form ("/path?query"), "*", absolute form ("scheme://authority/path?query" or
//   "scheme:/path"), and for CONNECT the authority form ("host:port"). An authority is an optional
//   "userinfo@", a registered name (letters, digits, "-._~!$&'()*+,;=") or a bracketed IPv6
//   literal, and an optional ":" with digits only. A "%" in the path starts two hex digits.
//
// Whether HTTP/1.1 needs a Host field is the server's policy, not the reader's: the proxy takes
// its destination from the target alone.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/bufreader.h"
#include "util/error.h"

namespace tavrin {

struct HttpHeadLimits {
  size_t maxLine = 8192;
  size_t maxFields = 100;
  size_t maxHead = 64 * 1024;
};

struct HttpField {
  std::string name;  // as received
  std::string value;
};

struct HttpRequestHead {
  std::string method;
  std::string target;  // as received
  int minorVersion = 1;
  std::vector<HttpField> fields;
  // From the target: the host[:port] of an absolute-form or CONNECT target (user info removed),
  // empty for origin form; and the path and query to send in origin form ("/" for an empty path).
  std::string urlHost;
  std::string requestURI;
  // The percent-decoded path of requestURI; "" for "*" and the authority form.
  std::string path;
  // The authority the request is for: urlHost when the target names one, else the Host field.
  std::string host;

  // Field names match without regard to case.
  const std::string* get(std::string_view name) const;
  void del(std::string_view name);
  // Replaces every field of that name by one (where the first was, else at the end).
  void set(std::string_view name, std::string value);
};

// A refused head comes with the status a server answers it with (through refusal when given):
// 400, 431 (a limit was passed), 501 (a transfer coding other than chunked) or 505 (HTTP/2 and
// later). The status is 0 when no head was refused because the stream ended, failed or timed out
// first: then there is nobody left to answer.
Result<HttpRequestHead> readRequestHead(BufReader& in, const HttpHeadLimits& limits = {},
                                        int* refusal = nullptr);

// The field lines after a start line, up to and including the blank line that ends the head, with
// the same syntax and limits; startBytes is what the start line took of maxHead. For replies.
Result<std::vector<HttpField>> readHeadFields(BufReader& in, const HttpHeadLimits& limits, size_t startBytes);

// The value of the first field of that name (matched without regard to case), or nullptr.
const std::string* findField(const std::vector<HttpField>& fields, std::string_view name);

// "<method> <target> HTTP/1.1\r\n", the Host field first, the other fields in order, "\r\n".
std::string writeRequestHead(const HttpRequestHead& head, std::string_view target);

}  // namespace tavrin
