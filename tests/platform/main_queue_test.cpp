// The main thread's queue that every backend's loop serves: other threads hand work over and
// wait for it, and no waiting thread may be left hanging when the loop ends, since the exit
// joins the threads (the agent's, a later launch's hand-over) that may be waiting.
#include "platform/main_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless/headless_app.h"
#include "tests/platform/waiter_release_test.h"

namespace bx {
namespace {

using namespace std::chrono_literals;

// The test's thread is the loop: it serves the queue when it chooses, and may wait until a
// number of tasks has been handed over.
class TestQueue final : public MainQueue {
 public:
  bool wait_for_wakes(int n) {
    std::unique_lock lock(mutex_);
    return woken_.wait_for(lock, 20s, [&] { return wakes_ >= n; });
  }
  int wakes() {
    std::lock_guard lock(mutex_);
    return wakes_;
  }

 protected:
  void wake() override {
    std::lock_guard lock(mutex_);
    ++wakes_;
    woken_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  int wakes_ = 0;
};

// Waits at most for a bound that only a hanging caller reaches.
template <class T>
bool answered_in_time(std::future<T>& answer) {
  return answer.wait_for(20s) == std::future_status::ready;
}

TEST(MainQueue, RunsWorkOnTheMainThreadInTheOrderItWasHandedOver) {
  TestQueue queue;
  std::vector<int> ran;  // main thread only
  bool all_on_main = true;
  std::promise<Status> answer;
  auto answered = answer.get_future();
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(queue.post([&, i] {
        all_on_main = all_on_main && queue.on_main_thread();
        ran.push_back(i);
      }));
    }
    answer.set_value(queue.run_and_wait([&]() -> Status {
      all_on_main = all_on_main && queue.on_main_thread();
      ran.push_back(3);
      return error("the task's own error");
    }));
  });
  ASSERT_TRUE(queue.wait_for_wakes(4));
  while (queue.run_next()) {
  }
  if (!answered_in_time(answered)) {
    worker.detach();
    FAIL() << "the waiting thread got no answer";
  }
  worker.join();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(all_on_main);
  EXPECT_EQ(queue.wakes(), 4) << "the loop is woken once for every task";
  Status result = answered.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "the task's own error") << "the waiter gets the task's result";
}

// The final exit's handlers run on the main thread after the queue has shut down, and still
// reach the desktop through calls that wait on the main thread.
TEST(MainQueue, WaitingOnTheMainThreadRunsTheTaskAtOnce) {
  for (bool shut_down : {false, true}) {
    SCOPED_TRACE(shut_down ? "after the shutdown" : "while the loop runs");
    TestQueue queue;
    if (shut_down) queue.shutdown();
    int runs = 0;
    Status result = queue.run_and_wait([&]() -> Status {
      ++runs;
      return error("ran");
    });
    EXPECT_EQ(runs, 1);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "ran");
    EXPECT_EQ(queue.wakes(), 0) << "nothing was queued";
    EXPECT_FALSE(queue.has_work());
  }
}

// Whatever drops a waiter's task unrun must release the waiter with an error.
TEST(MainQueue, AWaiterWhoseTaskIsDroppedIsReleasedWithAnError) {
  struct Case {
    const char* name;
    bool task_throws;  // else the queue shuts down before the task runs
  };
  for (const Case& c : {Case{"shut down before it ran", false},
                        Case{"its task ended the main thread with a fatal error", true}}) {
    SCOPED_TRACE(c.name);
    TestQueue queue;
    std::promise<Status> answer;
    auto answered = answer.get_future();
    bool ran = false;
    std::thread waiter([&] {
      answer.set_value(queue.run_and_wait([&]() -> Status {
        ran = true;
        if (c.task_throws) throw std::runtime_error("fatal");
        return {};
      }));
    });
    ASSERT_TRUE(queue.wait_for_wakes(1));
    if (c.task_throws) {
      EXPECT_THROW(queue.run_next(), std::runtime_error) << "the error goes on to the loop";
    } else {
      queue.shutdown();
    }
    if (!answered_in_time(answered)) {
      waiter.detach();
      FAIL() << "the waiting thread was never released";
    }
    waiter.join();
    EXPECT_FALSE(answered.get().ok());
    EXPECT_EQ(ran, c.task_throws);
  }
}

TEST(MainQueue, AfterTheShutdownWorkIsRefusedAndWhatWasQueuedIsDropped) {
  TestQueue queue;
  auto held = std::make_shared<int>(0);
  bool ran = false;
  ASSERT_TRUE(queue.post([held, &ran] { ran = true; }));
  queue.shutdown();
  EXPECT_TRUE(queue.is_shut_down());
  EXPECT_EQ(held.use_count(), 1) << "a dropped task still holds what it captured";
  EXPECT_FALSE(queue.post([held, &ran] { ran = true; })) << "work accepted after the end";
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(queue.has_work());
  EXPECT_FALSE(queue.run_next());
  EXPECT_FALSE(ran);
  EXPECT_EQ(queue.wakes(), 1) << "the loop woken for refused work";

  // Another thread asking now is answered at once.
  std::promise<Status> answer;
  auto answered = answer.get_future();
  std::thread asker([&] {
    answer.set_value(queue.run_and_wait([&]() -> Status {
      ran = true;
      return {};
    }));
  });
  if (!answered_in_time(answered)) {
    asker.detach();
    FAIL() << "a caller after the end was left waiting";
  }
  asker.join();
  EXPECT_FALSE(answered.get().ok());
  EXPECT_FALSE(ran);
}

// The headless desktop's queue, whose loop sleeps on a condition variable until work comes; the
// desktop's own is instantiated with the toolkit in tests/gui/main_thread_test.cpp.
struct HeadlessBackend {
  headless::HeadlessQueue queue;
};
INSTANTIATE_TYPED_TEST_SUITE_P(Headless, MainQueueBackend, HeadlessBackend);

}  // namespace
}  // namespace bx
