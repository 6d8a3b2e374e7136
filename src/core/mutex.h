// A mutex and its lock that clang's thread-safety analysis understands, so
// "guarded by" is checked by the compiler rather than kept in comments:
//
//   gw::Mutex mu_;
//   int count_ GW_GUARDED_BY(mu_);
//   void bump() GW_REQUIRES(mu_);
//
//   gw::MutexLock lock(mu_);
//   lock.Wait(cv_, [&] { return count_ > 0; });
//
// The annotations are clang's attributes; other compilers see nothing. The
// checked build (scripts/test) compiles the annotated modules with clang and
// -Werror=thread-safety.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define GW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define GW_THREAD_ANNOTATION(x)
#endif

#define GW_CAPABILITY(name) GW_THREAD_ANNOTATION(capability(name))
#define GW_SCOPED_CAPABILITY GW_THREAD_ANNOTATION(scoped_lockable)
#define GW_GUARDED_BY(mu) GW_THREAD_ANNOTATION(guarded_by(mu))
#define GW_PT_GUARDED_BY(mu) GW_THREAD_ANNOTATION(pt_guarded_by(mu))
#define GW_REQUIRES(...) GW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define GW_EXCLUDES(...) GW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define GW_ACQUIRE(...) GW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define GW_RELEASE(...) GW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define GW_RETURN_CAPABILITY(x) GW_THREAD_ANNOTATION(lock_returned(x))
#define GW_NO_THREAD_SAFETY_ANALYSIS GW_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace gw {

class GW_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() GW_ACQUIRE() { mu_.lock(); }
  void Unlock() GW_RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

//! Holds the mutex for its scope. Waiting on a condition variable releases
//! and retakes it, as std::condition_variable does.
class GW_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) GW_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() GW_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Pred>
  void Wait(std::condition_variable& cv, Pred pred) {
    cv.wait(lock_, pred);
  }
  //! False when the time ran out with the predicate still false.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline, Pred pred) {
    return cv.wait_until(lock_, deadline, pred);
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout, Pred pred) {
    return cv.wait_for(lock_, timeout, pred);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace gw
