#pragma once
// Mutexes the compiler checks. Clang's thread-safety analysis (-Wthread-safety, on in every
// clang build) follows which lock guards which field: a field marked TAVRIN_GUARDED_BY(mu) that
// is read or written without mu held, or a function marked TAVRIN_REQUIRES(mu) called without
// it, does not compile. GCC sees plain mutexes.
//
// std::mutex carries no such marks in libstdc++, hence these thin wrappers: Mutex and
// SharedMutex, the scoped MutexLock, SharedLock and UniqueLock, and CondVar for waits.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TAVRIN_TSA(x) __attribute__((x))
#else
#define TAVRIN_TSA(x)
#endif

#define TAVRIN_CAPABILITY(x) TAVRIN_TSA(capability(x))
#define TAVRIN_SCOPED_CAPABILITY TAVRIN_TSA(scoped_lockable)
#define TAVRIN_GUARDED_BY(x) TAVRIN_TSA(guarded_by(x))
#define TAVRIN_PT_GUARDED_BY(x) TAVRIN_TSA(pt_guarded_by(x))
// Lock order between two mutexes (checked by -Wthread-safety-beta, on with -Wthread-safety).
#define TAVRIN_ACQUIRED_BEFORE(...) TAVRIN_TSA(acquired_before(__VA_ARGS__))
#define TAVRIN_ACQUIRED_AFTER(...) TAVRIN_TSA(acquired_after(__VA_ARGS__))
#define TAVRIN_REQUIRES(...) TAVRIN_TSA(requires_capability(__VA_ARGS__))
#define TAVRIN_REQUIRES_SHARED(...) TAVRIN_TSA(requires_shared_capability(__VA_ARGS__))
#define TAVRIN_ACQUIRE(...) TAVRIN_TSA(acquire_capability(__VA_ARGS__))
#define TAVRIN_ACQUIRE_SHARED(...) TAVRIN_TSA(acquire_shared_capability(__VA_ARGS__))
#define TAVRIN_RELEASE(...) TAVRIN_TSA(release_capability(__VA_ARGS__))
#define TAVRIN_RELEASE_SHARED(...) TAVRIN_TSA(release_shared_capability(__VA_ARGS__))
#define TAVRIN_RELEASE_GENERIC(...) TAVRIN_TSA(release_generic_capability(__VA_ARGS__))
#define TAVRIN_TRY_ACQUIRE(...) TAVRIN_TSA(try_acquire_capability(__VA_ARGS__))
#define TAVRIN_EXCLUDES(...) TAVRIN_TSA(locks_excluded(__VA_ARGS__))
#define TAVRIN_RETURN_CAPABILITY(x) TAVRIN_TSA(lock_returned(x))
// For the few places the analysis cannot follow (a lock handed between functions); each use
// says why in a comment.
#define TAVRIN_NO_THREAD_SAFETY_ANALYSIS TAVRIN_TSA(no_thread_safety_analysis)

namespace tavrin {

class TAVRIN_CAPABILITY("mutex") Mutex {
 public:
  void lock() TAVRIN_ACQUIRE() { m_.lock(); }
  void unlock() TAVRIN_RELEASE() { m_.unlock(); }
  bool try_lock() TAVRIN_TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis the caller holds this mutex, where it cannot see so itself.
  void assertHeld() const TAVRIN_TSA(assert_capability(this)) {}

 private:
  friend class UniqueLock;
  std::mutex m_;
};

class TAVRIN_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() TAVRIN_ACQUIRE() { m_.lock(); }
  void unlock() TAVRIN_RELEASE() { m_.unlock(); }
  void lock_shared() TAVRIN_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() TAVRIN_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a Mutex for its scope.
class TAVRIN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) TAVRIN_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() TAVRIN_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// Holds a SharedMutex for its scope, shared or exclusive.
class TAVRIN_SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& m) TAVRIN_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~SharedLock() TAVRIN_RELEASE() { m_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SharedMutex& m_;
};
class TAVRIN_SCOPED_CAPABILITY ExclusiveLock {
 public:
  explicit ExclusiveLock(SharedMutex& m) TAVRIN_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~ExclusiveLock() TAVRIN_RELEASE() { m_.unlock(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  SharedMutex& m_;
};

// Tags for UniqueLock's other forms: a mutex the caller already holds, and one taken later.
struct AdoptLock {};
struct DeferLock {};
inline constexpr AdoptLock kAdoptLock{};
inline constexpr DeferLock kDeferLock{};

// Holds a Mutex for its scope and can let it go and take it again: what a condition variable
// waits with, and code that drops a lock around slow work. Made from a mutex already held
// (kAdoptLock) it lets go of it at the end of the scope; made with kDeferLock it starts
// without it, and lets go at the end only if it holds it then.
class TAVRIN_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) TAVRIN_ACQUIRE(m) : lk_(m.m_) {}
  UniqueLock(Mutex& m, AdoptLock) TAVRIN_REQUIRES(m) : lk_(m.m_, std::adopt_lock) {}
  UniqueLock(Mutex& m, DeferLock) TAVRIN_EXCLUDES(m) : lk_(m.m_, std::defer_lock) {}
  ~UniqueLock() TAVRIN_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;
  void lock() TAVRIN_ACQUIRE() { lk_.lock(); }
  void unlock() TAVRIN_RELEASE() { lk_.unlock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lk_;
};

// A condition variable over UniqueLock; each wait returns with the lock held again. Wait in a
// loop, `while (!ready_) cv_.wait(lk);`: a predicate lambda would be a function of its own,
// which the analysis sees without the lock.
class CondVar {
 public:
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }
  void wait(UniqueLock& lk) { cv_.wait(lk.lk_); }
  template <class Clock, class Duration>
  std::cv_status wait_until(UniqueLock& lk, const std::chrono::time_point<Clock, Duration>& t) {
    return cv_.wait_until(lk.lk_, t);
  }
  template <class Rep, class Period>
  std::cv_status wait_for(UniqueLock& lk, const std::chrono::duration<Rep, Period>& d) {
    return cv_.wait_for(lk.lk_, d);
  }

 private:
  std::condition_variable cv_;
};

}  // namespace tavrin
