#include "platform/main_queue.h"

#include <future>
#include <memory>

namespace bx {

bool MainQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    tasks_.push_back(std::move(task));
  }
  wake();
  return true;
}

Status MainQueue::run_and_wait(const std::function<Status()>& task) {
  if (on_main_thread()) return task();
  std::future<Status> result;
  {
    // Only the queued task owns the promise: a task dropped unrun breaks it, which releases the
    // waiter below.
    auto done = std::make_shared<std::promise<Status>>();
    result = done->get_future();
    if (!post([done, &task] { done->set_value(task()); })) {
      return error("the event loop has ended");
    }
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    return error("the event loop has ended");
  }
}

void MainQueue::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    dropped.swap(tasks_);
  }
  // Dropped here, outside the lock: dropping a waiter's task releases that waiter.
}

bool MainQueue::is_shut_down() const {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

bool MainQueue::run_next() {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  task();
  return true;
}

bool MainQueue::has_work() const {
  std::lock_guard lock(mutex_);
  return !tasks_.empty();
}

}  // namespace bx
