// The program-logs supervisor on a multi-threaded pool, with a stand-in for the program-logs
// task: when it starts, stops and replaces tasks as the mode and the flag change, and what it
// logs for each end.

#include "parts/cc/log_supervisor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channel_manager/send_harness.hpp"
#include "log_capture.hpp"
#include "platform/task.hpp"

namespace brannix::parts::cc::cc_handler {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::LogCapture;

// count() matches whole messages, so these must equal the logged text after the level prefix,
// without the line break.
constexpr std::string_view kRefreshSent =
    "Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping "
    "or starting of programs";
constexpr std::string_view kRefreshStopped =
    "Program logs task stopped gracefully and will be restarted.";
constexpr std::string_view kAutonomousSent = "Sent shutdown signal to program logs task.";
constexpr std::string_view kAutonomousStopped = "Program logs task stopped gracefully.";

// How stand_in ends once shut down. Obey returns, Throw raises "boom", and WaitForRelease keeps
// running until release is sent true.
enum class OnStop { Obey, Throw, WaitForRelease };

// Counts starts, and records the flag as each task saw it when it began.
struct StandIn {
  OnStop on_stop = OnStop::Obey;
  cc_global::SharedFlag flag;
  // Shared by every task the supervisor starts, so one send(true) frees whichever task is waiting.
  std::shared_ptr<platform::Watch<bool>> release = std::make_shared<platform::Watch<bool>>(false);
  std::atomic<int> starts{0};
  // Counts starts that found the flag false under its lock.
  std::atomic<int> flag_false_at_start{0};
};

// Checks the flag under its lock before counting the start, so by the time starts rises, that
// start's flag check is already recorded. It then loops on the shutdown watch until a value has
// been marked seen.
asio::awaitable<void> stand_in(std::shared_ptr<StandIn> state,
                               platform::Watch<bool>::Receiver shutdown) {
  {
    auto flag = co_await state->flag->lock();
    if (!*flag) ++state->flag_false_at_start;
  }
  ++state->starts;
  while (!shutdown.mark_seen()) co_await shutdown.changed();
  if (state->on_stop == OnStop::Throw) throw std::runtime_error("boom");
  if (state->on_stop == OnStop::WaitForRelease) {
    auto release = state->release->subscribe();
    while (!release.mark_seen()) co_await release.changed();
  }
}

// Runs the supervisor on four threads sharing one io_context. The work guard keeps run() from
// returning while idle, and the destructor stops the pool and joins every thread.
class SupervisorTest : public ::testing::Test {
 protected:
  // Sets the mode with try_lock while no thread runs yet, so the lock is free. The factory ignores
  // its manager argument and hands each shutdown receiver to stand_in.
  void start(OnStop on_stop, ConnectionMode mode = ConnectionMode::Online) {
    **mode_->try_lock() = mode;
    state_->on_stop = on_stop;
    state_->flag = flag_;
    platform::spawn(pool_.get_executor(), "program-logs supervisor",
                    send_program_logs(pool_.get_executor(), mode_, nullptr, flag_,
                                      [state = state_](auto manager, auto shutdown) {
                                        (void)manager;
                                        return stand_in(state, std::move(shutdown));
                                      }));
    // The threads start after the spawn, so the supervisor is already queued when run() begins.
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { pool_.run(); });
  }

  ~SupervisorTest() override {
    pool_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Retries try_lock because the supervisor may be holding the mutex at that moment. A mutex that
  // never frees within eventually() fails the calling test.
  template <class T>
  static void set(const std::shared_ptr<platform::AsyncMutex<T>>& cell, T value) {
    ASSERT_TRUE(eventually([&] {
      auto held = cell->try_lock();
      if (held) **held = value;
      return held.has_value();
    }));
  }

  [[nodiscard]] int count(std::string_view message) const {
    const auto all = log_.messages();
    return static_cast<int>(std::count(all.begin(), all.end(), message));
  }

  // Declared first, so it is destroyed last, after the pool has stopped and its threads are
  // joined.
  LogCapture log_;
  cc_global::SharedConnectionMode mode_ =
      std::make_shared<platform::AsyncMutex<ConnectionMode>>(ConnectionMode::Online);
  cc_global::SharedFlag flag_ = std::make_shared<platform::AsyncMutex<bool>>(false);
  std::shared_ptr<StandIn> state_ = std::make_shared<StandIn>();
  asio::io_context pool_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(pool_);
  std::vector<std::thread> threads_;
};

// The fixture's flag starts false, yet no start may see false. The supervisor must set it true
// before the task begins.
TEST_F(SupervisorTest, StartsWhenOnlineWithTheFlagSetFirst) {
  start(OnStop::Obey);
  ASSERT_TRUE(eventually([&] { return state_->starts == 1; }));
  EXPECT_EQ(state_->flag_false_at_start, 0) << "the flag is set before the task is spawned";
}

// Three clearings made while the supervisor waits for the mode add up to a single refresh: one
// refresh stop and one restart, then one autonomous stop.
TEST_F(SupervisorTest, ClearingsBetweenTwoTicksGiveOneRestartWithTheRefreshTexts) {
  start(OnStop::Obey);
  ASSERT_TRUE(eventually([&] { return state_->starts == 1; }));
  {
    // Holding the mode, with the supervisor queued for it, keeps the supervisor between two
    // passes: all three clearings land before its next read of the flag.
    std::optional<platform::AsyncMutex<ConnectionMode>::Guard> held;
    ASSERT_TRUE(eventually([&] { return (held = mode_->try_lock()).has_value(); }));
    // One waiter on the mode shows the supervisor is queued there. It cannot read the flag again
    // until held is released at the end of this block.
    ASSERT_TRUE(eventually([&] { return mode_->waiting() == 1; }));
    for (int i = 0; i < 3; ++i) set(flag_, false);
  }
  ASSERT_TRUE(eventually([&] { return state_->starts == 2; }));
  // Going autonomous afterwards bounds the run: every pass before it has been made.
  set(mode_, ConnectionMode::Autonomous);
  ASSERT_TRUE(eventually([&] { return count(kAutonomousStopped) == 1; }));
  EXPECT_EQ(state_->starts, 2);
  EXPECT_EQ(count(kRefreshSent), 1);
  EXPECT_EQ(count(kRefreshStopped), 1);
  EXPECT_EQ(count(kAutonomousSent), 1);
}

// Autonomous mode stops the task with the autonomous texts and no refresh texts. Going online
// again starts a new task even though the flag is already true.
TEST_F(SupervisorTest, AutonomousStopsAndOnlineStartsAgainWhateverTheFlag) {
  start(OnStop::Obey, ConnectionMode::Autonomous);
  set(mode_, ConnectionMode::Online);
  ASSERT_TRUE(eventually([&] { return state_->starts == 1; }));
  set(mode_, ConnectionMode::Autonomous);
  ASSERT_TRUE(eventually([&] { return count(kAutonomousStopped) == 1; }));
  EXPECT_EQ(count(kAutonomousSent), 1);
  EXPECT_EQ(count(kRefreshSent), 0);
  set(flag_, true);
  set(mode_, ConnectionMode::Online);
  ASSERT_TRUE(eventually([&] { return state_->starts == 2; }));
}

// A task that throws is logged with its exception text, with no "stopped gracefully" line, and a
// replacement is still started.
TEST_F(SupervisorTest, TaskThatFailsIsLoggedAndReplaced) {
  start(OnStop::Throw);
  ASSERT_TRUE(eventually([&] { return state_->starts == 1; }));
  set(flag_, false);
  ASSERT_TRUE(eventually([&] { return state_->starts == 2; }));
  EXPECT_EQ(count("Program logs task failed to finish gracefully: task failed: boom"), 1);
  EXPECT_EQ(count(kRefreshStopped), 0);
}

// While the old task ignores its shutdown, the supervisor starts nothing, even as the mode and
// flag change. set() succeeding on both mutexes shows neither is held during the wait. The second
// start comes only after the release.
TEST_F(SupervisorTest, TaskThatIgnoresTheSignalKeepsTheSupervisorWaiting) {
  start(OnStop::WaitForRelease);
  ASSERT_TRUE(eventually([&] { return state_->starts == 1; }));
  set(flag_, false);
  ASSERT_TRUE(eventually([&] { return count(kRefreshSent) == 1; }));
  // While it waits the supervisor holds nothing.
  set(mode_, ConnectionMode::Online);
  set(flag_, false);
  // The fixed pause gives a wrong early start time to happen before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(state_->starts, 1);
  state_->release->send(true);
  ASSERT_TRUE(eventually([&] { return state_->starts == 2; }));
}

}  // namespace
}  // namespace brannix::parts::cc::cc_handler
