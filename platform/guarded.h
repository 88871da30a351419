// A mutex around a value that carries a poisoned mark: the mark is set when a thread leaves a
// lock through a fatal error, so that later holders can tell the value may be half-updated.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "platform/posix/fatal.h"

namespace bx {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    explicit Lock(Guarded& g) : g_(&g), lock_(g.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Lock(Lock&&) = default;
    ~Lock() {
      if (g_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        g_->poisoned_.store(true, std::memory_order_relaxed);
      }
    }
    bool poisoned() const { return g_->poisoned_.load(std::memory_order_relaxed); }
    T& operator*() { return g_->value_; }
    T* operator->() { return &g_->value_; }
    void unlock() { lock_.unlock(); }

    // Waits on cv, with the mutex released meanwhile, until pred(value) holds or the deadline
    // passes; true when pred holds.
    template <class Clock, class Duration, class Pred>
    bool wait_until(std::condition_variable& cv,
                    const std::chrono::time_point<Clock, Duration>& deadline, Pred pred) {
      return cv.wait_until(lock_, deadline, [&] { return pred(g_->value_); });
    }

   private:
    Guarded* g_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  Lock lock() { return Lock(*this); }

  // Locks and treats a poisoned mark as fatal to the calling thread.
  Lock lock_or_fatal(const char* what) {
    Lock l(*this);
    if (l.poisoned()) fatal(std::string("the mutex of ") + what + " is poisoned");
    return l;
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  T value_{};
  std::atomic<bool> poisoned_{false};
};

}  // namespace bx
