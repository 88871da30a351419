// The main thread's queue on the desktop, and our code called back there by the toolkit.
#pragma once

#include <QObject>
#include <functional>

#include "platform/main_queue.h"

namespace bx::qt {

// Woken through the toolkit's event loop: one queued call per task to the receiver.
class QtMainQueue final : public MainQueue {
 public:
  // Created on the main thread; receiver lives there for as long as this object.
  explicit QtMainQueue(QObject* receiver) : receiver_(receiver) {}

 protected:
  void wake() override;

 private:
  QObject* receiver_;
};

// Runs a piece of our own code called back by the toolkit on the main thread. A fatal error
// there ends the process as it would anywhere else on the main thread: one report and 101.
void guard_main(const std::function<void()>& body);

}  // namespace bx::qt
