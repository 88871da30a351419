// The end of the process after a step that may hang (the web engine's teardown on a display that
// has gone): it comes within the limit whatever the step does, and it runs once. Each case runs
// in a process of its own, which the end ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/run_sequence.h"

namespace bx {
namespace {

using namespace std::chrono_literals;

bool on_first_thread() { return ::gettid() == ::getpid(); }

TEST(BoundedEnd, FollowsAStepThatReturnsInTimeOnTheSameThread) {
  EXPECT_EXIT(
      {
        BoundedEnd end([] { std::_Exit(on_first_thread() ? 3 : 4); });
        end.after([] {}, 60s);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(BoundedEnd, ComesFromAThreadOfItsOwnWhileTheStepHangs) {
  EXPECT_EXIT(
      {
        BoundedEnd end([] { std::_Exit(on_first_thread() ? 6 : 5); });
        // Stands for a step that never returns; should the bound fail, the case still ends.
        end.after([] { std::this_thread::sleep_for(60s); }, 50ms);
      },
      ::testing::ExitedWithCode(5), "");
}

TEST(BoundedEnd, RunsOnceWhenTheStepReturnsAfterTheEndHasBegun) {
  EXPECT_EXIT(
      {
        static std::atomic<int> ends{0};
        BoundedEnd end([] {
          ++ends;
          // A second end would come from the step's thread at once; a fifth of a second is long
          // enough.
          for (int i = 0; i < 20 && ends == 1; ++i) std::this_thread::sleep_for(10ms);
          std::_Exit(ends == 1 ? 7 : 8);
        });
        end.after(
            [] {
              while (ends == 0) std::this_thread::sleep_for(1ms);
            },
            10ms);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace bx
