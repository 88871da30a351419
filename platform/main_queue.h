// Work handed to the main thread from any thread, run there in the order it was handed over.
// Every backend's event loop serves one of these; how the loop is woken for new work is the
// backend's own business.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/result.h"

namespace bx {

class MainQueue {
 public:
  // Created on the main thread: the thread that creates it is the one whose loop serves it.
  MainQueue() : main_(std::this_thread::get_id()) {}
  virtual ~MainQueue() = default;
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  bool on_main_thread() const { return std::this_thread::get_id() == main_; }

  // Queues task and wakes the loop; false once the queue was shut down (the task is dropped).
  bool post(std::function<void()> task);

  // On the main thread runs task at once; elsewhere queues it and waits for its result, which
  // is an error when the task is dropped unrun (the queue shut down before it ran, or the task
  // before it ended the loop by throwing).
  Status run_and_wait(const std::function<Status()>& task);

  // Drops everything queued and refuses later work; waiting callers are released.
  void shutdown();
  bool is_shut_down() const;

  // Main thread: runs the oldest queued task; false when none was queued. An exception of the
  // task goes on to the caller, the task dropped.
  bool run_next();
  bool has_work() const;

 protected:
  // Called once for every task queued, on the posting thread and without the queue's lock: the
  // loop is to call run_next() for it.
  virtual void wake() = 0;

 private:
  std::thread::id main_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool shut_down_ = false;
};

}  // namespace bx
