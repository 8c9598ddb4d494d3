#include "net/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>

#include "util/mutex.h"
#include "util/thread.h"

namespace tavrin {
namespace {

constexpr int kMaxLookups = 64;

struct Lookup {
  Mutex mu;
  CondVar cv;
  bool done TAVRIN_GUARDED_BY(mu) = false;
  bool canceled TAVRIN_GUARDED_BY(mu) = false;  // the waiter's context was cancelled
  std::vector<IP> ips TAVRIN_GUARDED_BY(mu);
  std::string err TAVRIN_GUARDED_BY(mu);
};

// Counts running lookup threads, so that a flood of names cannot start unbounded threads. One
// for the process: the cap is on the threads of every caller together. A lookup's mu is taken
// inside this mu (slotFree), never the other way round.
struct Slots {
  Mutex mu;
  CondVar cv;
  int used TAVRIN_GUARDED_BY(mu) = 0;
};

Slots& slots() {
  static Slots* s = new Slots;  // never destroyed: detached lookups may outlive main()
  return *s;
}

void runLookup(const std::string& host, Lookup& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  std::vector<IP> ips;
  std::string err;
  if (rc != 0) {
    err = (rc == EAI_NONAME
#ifdef EAI_NODATA
           || rc == EAI_NODATA
#endif
           )
              ? "no such host"
              : gai_strerror(rc);
    if (!err.empty() && err[0] >= 'A' && err[0] <= 'Z') err[0] = char(err[0] + 32);
  } else {
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      IP ip;
      if (ai->ai_family == AF_INET) {
        auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        ip = IP::fromBytes(reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4);
      } else if (ai->ai_family == AF_INET6) {
        auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        ip = IP::fromBytes(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16);
      }
      if (ip.valid() && std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
    }
    freeaddrinfo(res);
    if (ips.empty()) err = "no such host";
  }
  MutexLock lk(out.mu);
  out.ips = std::move(ips);
  out.err = std::move(err);
  out.done = true;
  out.cv.notify_all();
}

// One wait on cv until d, which may be "none"; false once d has passed.
bool waitUntil(CondVar& cv, UniqueLock& lk, Deadline d) {
  if (d == kNoDeadline) {
    cv.wait(lk);
    return true;
  }
  return cv.wait_until(lk, d) != std::cv_status::timeout;
}

// A lookup may start: a slot is free, or the waiter has been cancelled.
bool slotFree(Slots& sl, Lookup& job) TAVRIN_REQUIRES(sl.mu) {
  MutexLock jl(job.mu);
  return sl.used < kMaxLookups || job.canceled;
}

bool finished(Lookup& job) TAVRIN_REQUIRES(job.mu) { return job.done || job.canceled; }

Error lookupError(std::string_view host, const Error& cause) {
  return Error("lookup " + std::string(host) + ": " +
                   (cause.is(ErrKind::Timeout) ? std::string("i/o timeout") : cause.message()),
               cause.kind());
}

}  // namespace

Result<std::vector<IP>> lookupIP(const Context& ctx, std::string_view host) {
  if (auto ip = parseIP(host)) return std::vector<IP>{*ip};
  // The C resolver stops at a NUL byte: a name containing one must not be looked up as its prefix.
  if (host.empty() || host.find('\0') != std::string_view::npos)
    return Error("lookup " + std::string(host) + ": no such host");
  if (Error err = ctx.err()) return lookupError(host, err);

  auto job = std::make_shared<Lookup>();
  Slots& sl = slots();
  {
    // Wake the waits below when the caller cancels.
    Context::Hook hook = ctx.onCancel([job, &sl] {
      {
        MutexLock lk(job->mu);
        job->canceled = true;
        job->cv.notify_all();
      }
      MutexLock lk(sl.mu);
      sl.cv.notify_all();
    });

    UniqueLock slk(sl.mu);
    while (!slotFree(sl, *job)) {
      if (!waitUntil(sl.cv, slk, ctx.deadline())) break;
    }
    if (!slotFree(sl, *job)) return lookupError(host, ctx.err());
    if (Error err = ctx.err()) return lookupError(host, err);
    ++sl.used;
    slk.unlock();

    std::string name(host);
    Error started = startTask([job, name, &sl] {
      runLookup(name, *job);
      MutexLock lk(sl.mu);
      --sl.used;
      sl.cv.notify_all();
    });
    if (started) {
      MutexLock lk(sl.mu);
      --sl.used;
      return lookupError(host, started);
    }

    UniqueLock jl(job->mu);
    while (!finished(*job)) {
      if (!waitUntil(job->cv, jl, ctx.deadline())) break;
    }
    if (!job->done) {
      jl.unlock();
      Error err = ctx.err();
      return lookupError(host, err ? err : Error("context deadline exceeded", ErrKind::Timeout));
    }
    if (!job->err.empty()) return Error("lookup " + std::string(host) + ": " + job->err);
    return job->ips;
  }
}

}  // namespace tavrin
