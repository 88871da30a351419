// The desktop's queue of work for the main thread, without a display: a thread that waits on the
// main thread while the loop ends (a later launch's hand-over during a quit) must get an answer,
// since the exit joins that thread.
#include "platform/qt/main_thread.h"

#include <gtest/gtest.h>

#include <QObject>
#include <chrono>
#include <future>
#include <thread>

namespace bx::qt {
namespace {

TEST(MainThreadQueue, CallersWaitingAreReleasedWhenItShutsDown) {
  QObject receiver;
  MainThread main(&receiver);
  std::promise<Status> answer;
  auto answered = answer.get_future();
  std::thread waiter([&] { answer.set_value(main.run_and_wait([]() -> Status { return {}; })); });
  // Give it the time to queue its task; one that comes later is refused at once, also an answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  main.shutdown();
  if (answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    waiter.detach();
    FAIL() << "the waiting thread was never released";
  }
  EXPECT_FALSE(answered.get().ok());
  waiter.join();
  EXPECT_FALSE(main.post([] {})) << "work accepted after the end";
}

}  // namespace
}  // namespace bx::qt
