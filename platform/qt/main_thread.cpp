#include "platform/qt/main_thread.h"

#include <unistd.h>

#include <exception>
#include <future>

#include "platform/console.h"
#include "platform/fatal.h"

namespace bx::qt {

MainThread::MainThread(QObject* receiver)
    : receiver_(receiver), main_(std::this_thread::get_id()) {}

bool MainThread::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    tasks_.push_back(std::move(task));
  }
  // Queued calls to one receiver are delivered in the order they were made, one per task, so
  // the queue is served in order even when the toolkit runs other events between them.
  QMetaObject::invokeMethod(
      receiver_, [this] { run_next(); }, Qt::QueuedConnection);
  return true;
}

void MainThread::run_next() {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  guard_main(task);
}

Status MainThread::run_and_wait(const std::function<Status()>& task) {
  if (on_main_thread()) return task();
  std::future<Status> result;
  {
    // Only the queued task owns the promise: a task dropped unrun breaks it, which releases
    // the waiter below.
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

void MainThread::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    dropped.swap(tasks_);
  }
}

void guard_main(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    console::flush_before_exit();
    print_error_line(std::string("thread 'main' ended on a fatal error: ") + e.what());
    ::_exit(101);
  } catch (...) {
    console::flush_before_exit();
    print_error_line("thread 'main' ended on a fatal error");
    ::_exit(101);
  }
}

}  // namespace bx::qt
