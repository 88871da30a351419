// Work handed to the main thread from anywhere, run there in the order it was handed over.
#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/result.h"

namespace bx::qt {

class MainThread {
 public:
  // Created on the main thread; receiver lives there for as long as this object.
  explicit MainThread(QObject* receiver);

  bool on_main_thread() const { return std::this_thread::get_id() == main_; }

  // Queues task; false once the queue was shut down (the task is dropped).
  bool post(std::function<void()> task);

  // On the main thread runs task at once; elsewhere queues it and waits for its result, which
  // is an error when the queue is shut down before the task ran.
  Status run_and_wait(const std::function<Status()>& task);

  // Drops everything queued and refuses later work; waiting callers are released.
  void shutdown();

 private:
  void run_next();

  QObject* receiver_;
  std::thread::id main_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool shut_down_ = false;
};

// Runs a piece of our own code called back by the toolkit on the main thread. A fatal error
// there ends the process as it would anywhere else on the main thread: one report and 101.
void guard_main(const std::function<void()>& body);

}  // namespace bx::qt
