// What every backend's main-thread queue owes a thread that waits on it: a thread that waits on
// the main thread while the loop ends (a later launch's hand-over during a quit) must get an
// answer, since the exit joins that thread. Written once here; each test program that builds a
// backend instantiates it with a type that holds the backend's queue as its member `queue`, made
// on the test's thread, which serves as the main thread:
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, MainQueueBackend, Backend);
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/main_queue.h"

namespace bx {

template <class Backend>
class MainQueueBackend : public ::testing::Test {};
TYPED_TEST_SUITE_P(MainQueueBackend);

TYPED_TEST_P(MainQueueBackend, AWaiterIsReleasedWhenTheQueueShutsDown) {
  using namespace std::chrono_literals;
  TypeParam backend;
  MainQueue& queue = backend.queue;
  std::promise<Status> answer;
  auto answered = answer.get_future();
  bool ran = false;
  std::thread waiter([&] {
    answer.set_value(queue.run_and_wait([&]() -> Status {
      ran = true;
      return {};
    }));
  });
  // Shut down only once the task is queued: a caller that comes after the end is refused at once,
  // which would answer it without the release that this is about.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!queue.has_work() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  const bool queued = queue.has_work();
  queue.shutdown();
  if (answered.wait_for(20s) != std::future_status::ready) {
    waiter.detach();
    FAIL() << "the waiting thread was never released";
  }
  waiter.join();
  ASSERT_TRUE(queued) << "the waiter's task never reached the queue";
  EXPECT_FALSE(answered.get().ok());
  EXPECT_FALSE(ran);
  EXPECT_FALSE(queue.has_work()) << "the dropped task is still queued";
  EXPECT_FALSE(queue.post([] {})) << "work accepted after the end";
}

REGISTER_TYPED_TEST_SUITE_P(MainQueueBackend, AWaiterIsReleasedWhenTheQueueShutsDown);

}  // namespace bx
