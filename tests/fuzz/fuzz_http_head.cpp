// libFuzzer target: the HTTP/1.x head reader shared by the local API and the proxy. A refusal
// carries a server status (or none when the input simply ended); what the reader accepts and
// writes out again must be accepted again, with the same method and target. The field reader
// that the API's client uses for replies runs on the same input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/mem_conn.h"
#include "net/bufreader.h"
#include "net/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin;
  std::string text(reinterpret_cast<const char*>(data), size);

  {
    fuzz::MemConn conn(text);
    BufReader in(conn);
    (void)readHeadFields(in, HttpHeadLimits{}, 0);
  }

  fuzz::MemConn conn(text);
  BufReader in(conn);
  int refusal = -1;
  auto head = readRequestHead(in, HttpHeadLimits{}, &refusal);
  if (!head) {
    if (refusal != 0 && (refusal < 400 || refusal > 599)) abort();
    return 0;
  }
  if (refusal != 0) abort();
  std::string again = writeRequestHead(*head, head->target);
  fuzz::MemConn conn2(again);
  BufReader in2(conn2);
  auto reread = readRequestHead(in2);
  if (!reread || reread->method != head->method || reread->target != head->target) abort();
  return 0;
}
