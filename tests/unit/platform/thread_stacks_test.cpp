/*
 * Checks that after use_agent_thread_stacks succeeds, a thread started later gets a stack of
 * kThreadStackBytes, measured from inside that thread. The check runs in a forked death-test
 * child, so the changed process-wide default never reaches other tests.
 */
#include "platform/thread_stacks.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace brannix::platform {
namespace {

// Asks pthreads for the calling thread's own attributes; a failure reads as size 0, which the
// child then treats as a mismatch.
std::size_t stack_size_of_this_thread() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(ThreadStacks, ThreadsStartedAfterwardsGetTheAgentSize) {
  if (keeps_default_thread_stacks()) GTEST_SKIP() << "sanitizer builds keep the default";
  // In a child: the default is process-wide, and the other tests' threads keep theirs.
  EXPECT_EXIT(
      {
        if (use_agent_thread_stacks() != 0) std::_Exit(2);
        std::size_t size = 0;
        std::thread([&size] { size = stack_size_of_this_thread(); }).join();
        std::_Exit(size == kThreadStackBytes ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brannix::platform
