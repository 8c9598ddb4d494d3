// splice(2) through a pipe: socket to pipe moves references to the received pages, pipe to
// socket hands them to the sending side.
#include <fcntl.h>

#include <atomic>
#include <cerrno>

#include "net/conn.h"
#include "net/splice_pipe.h"

namespace tavrin {
namespace {

std::atomic<size_t> pipesOpen{0};

constexpr int kPipeBytes = 1 << 20;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

}  // namespace

SplicePipe::SplicePipe(Fd r, Fd w, size_t capacity) : r_(std::move(r)), w_(std::move(w)), capacity_(capacity) {
  pipesOpen++;
}

SplicePipe::~SplicePipe() { pipesOpen--; }

std::unique_ptr<SplicePipe> SplicePipe::open() {
  int p[2];
  if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
  Fd r(p[0]), w(p[1]);
  // Larger than the default 64 KiB: a relay then moves a megabyte per pair of calls, at half
  // the CPU per byte. Pages stay referenced only while bytes wait in the pipe. Where the system
  // refuses (an unprivileged user past its pipe allowance), the pipe keeps its default size.
  (void)::fcntl(w.get(), F_SETPIPE_SZ, kPipeBytes);
  int capacity = ::fcntl(w.get(), F_GETPIPE_SZ);
  if (capacity <= 0) return nullptr;
  return std::unique_ptr<SplicePipe>(new SplicePipe(std::move(r), std::move(w), size_t(capacity)));
}

Result<size_t> SplicePipe::fillFrom(int fd) {
  for (;;) {
    ssize_t n = ::splice(fd, nullptr, w_.get(), nullptr, room(), kSpliceFlags);
    if (n >= 0) {
      held_ += size_t(n);
      return size_t(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return wouldBlock();
    return sysError("splice read", errno);
  }
}

Result<size_t> SplicePipe::drainTo(int fd) {
  for (;;) {
    ssize_t n = ::splice(r_.get(), nullptr, fd, nullptr, held_, kSpliceFlags);
    if (n > 0) {
      held_ -= size_t(n);
      return size_t(n);
    }
    if (n == 0 || errno == EAGAIN) return wouldBlock();
    if (errno == EINTR) continue;
    return sysError("splice write", errno);
  }
}

size_t splicePipesOpen() { return pipesOpen.load(); }

}  // namespace tavrin
