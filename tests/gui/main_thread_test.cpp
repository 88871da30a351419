// The desktop's queue of work for the main thread, without a display: the toolkit's event loop is
// what serves it, and a thread that waits on the main thread while the loop ends (a later
// launch's hand-over during a quit) must get an answer, since the exit joins that thread.
#include "platform/qt/main_thread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "tests/platform/waiter_release_test.h"

namespace bx::qt {
namespace {

TEST(QtMainQueue, WorkFromAnotherThreadRunsInTheToolkitsLoopInOrder) {
  int argc = 1;
  char name[] = "main_thread_test";
  char* argv[] = {name, nullptr};
  QCoreApplication loop(argc, argv);
  QObject receiver;
  QtMainQueue main(&receiver);
  std::vector<int> ran;  // main thread only
  bool all_on_main = true;
  Status answer = error("no answer");
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) {
      main.post([&, i] {
        all_on_main = all_on_main && main.on_main_thread();
        ran.push_back(i);
      });
    }
    answer = main.run_and_wait([&]() -> Status {
      all_on_main = all_on_main && main.on_main_thread();
      ran.push_back(3);
      QCoreApplication::quit();
      return {};
    });
  });
  // Only a bound on a broken wake-up: the loop would wait for ever.
  QTimer::singleShot(std::chrono::seconds(20), &loop, [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
  main.shutdown();  // releases the worker when the loop never ran its task
  worker.join();
  EXPECT_TRUE(answer.ok()) << "the waiting thread got no result from the loop";
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(all_on_main);
}

// Woken through the toolkit's event loop, which need not run for the release.
struct QtBackend {
  QObject receiver;
  QtMainQueue queue{&receiver};
};
INSTANTIATE_TYPED_TEST_SUITE_P(Qt, MainQueueBackend, QtBackend);

}  // namespace
}  // namespace bx::qt
