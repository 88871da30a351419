#include "platform/qt/main_thread.h"

#include <unistd.h>

#include <exception>

#include "platform/posix/console.h"
#include "platform/posix/fatal.h"

namespace bx::qt {

void QtMainQueue::wake() {
  // Queued calls to one receiver are delivered in the order they were made, one per task, so
  // the queue is served in order even when the toolkit runs other events between them.
  QMetaObject::invokeMethod(
      receiver_, [this] { guard_main([this] { run_next(); }); }, Qt::QueuedConnection);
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
