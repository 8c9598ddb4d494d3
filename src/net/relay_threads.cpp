#include "net/relay_threads.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "util/thread.h"

namespace tavrin {
namespace {

// One direction: early bytes first, then src to dst. While the other direction still runs,
// silence costs nothing; once it has ended, this one ends too after halfClosedIdle without a
// byte.
void copyStream(const std::string& early, Conn& src, Conn& dst, std::atomic<bool>& ended,
                const std::atomic<bool>& otherEnded, const RelayLimits& limits) {
  bool ok = early.empty() || !dst.write(early.data(), early.size());
  std::unique_ptr<uint8_t[]> buf(ok ? new uint8_t[limits.bufferBytes] : nullptr);
  while (ok) {
    src.setReadDeadline(Clock::now() + limits.halfClosedIdle);
    auto n = src.read(buf.get(), limits.bufferBytes);
    if (!n && n.error().is(ErrKind::Timeout) && !otherEnded) continue;
    if (!n || *n == 0) break;
    if (dst.write(buf.get(), *n)) break;
  }
  ended = true;
  finishDirection(dst);
}

}  // namespace

void relayOnThreads(std::shared_ptr<Conn> a, std::string early, std::shared_ptr<Conn> b, const RelayLimits& limits) {
  a->setDeadline(kNoDeadline);
  b->setDeadline(kNoDeadline);
  std::atomic<bool> toAEnded{false}, toBEnded{false};
  {
    const std::string none;  // outlives the other direction's thread, which the task joins
    Task back;
    if (!back.start([&] { copyStream(none, *b, *a, toAEnded, toBEnded, limits); })) {
      copyStream(early, *a, *b, toBEnded, toAEnded, limits);
    }
  }  // joins the other direction
  (void)a->close();
  (void)b->close();
}

}  // namespace tavrin
