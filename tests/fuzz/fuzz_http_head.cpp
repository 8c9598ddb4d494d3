// libFuzzer target: the two HTTP/1.x head readers, the local API's (a buffered head) and the
// proxy's (read from the stream with limits). What the proxy's reader accepts and writes out
// again must be accepted again, with the same method and target.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/mem_conn.h"
#include "http/message.h"
#include "net/bufreader.h"
#include "net/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin;
  std::string text(reinterpret_cast<const char*>(data), size);

  size_t end = http::headEnd(text);
  if (end != std::string::npos && end > text.size()) abort();
  http::RequestHead req;
  http::HeadError err;
  if (!http::parseRequestHead(text.substr(0, end == std::string::npos ? text.size() : end), req, err) &&
      (err.status < 400 || err.status > 599))
    abort();
  http::ResponseHead resp;
  (void)http::parseResponseHead(text, resp);

  fuzz::MemConn conn(text);
  BufReader in(conn);
  auto head = readRequestHead(in);
  if (!head) return 0;
  std::string again = writeRequestHead(*head, head->target);
  fuzz::MemConn conn2(again);
  BufReader in2(conn2);
  auto reread = readRequestHead(in2);
  if (!reread || reread->method != head->method || reread->target != head->target) abort();
  return 0;
}
