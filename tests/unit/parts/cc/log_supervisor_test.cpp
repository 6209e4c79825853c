// The program-logs supervisor on a multi-threaded pool, with a stand-in for the program-logs
// task: when it starts, stops and replaces tasks as the mode and the flag change, and what it
// logs for each end.

#include "parts/cc/log_supervisor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channel_manager/send_harness.hpp"
#include "parts/log_capture.hpp"
#include "platform/task.hpp"

namespace brannix::parts::cc::cc_handler {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::LogCapture;

constexpr std::string_view kRefreshSent =
    "Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping "
    "or starting of programs";
constexpr std::string_view kRefreshStopped =
    "Program logs task stopped gracefully and will be restarted.";
constexpr std::string_view kAutonomousSent = "Sent shutdown signal to program logs task.";
constexpr std::string_view kAutonomousStopped = "Program logs task stopped gracefully.";

enum class OnStop { Obey, Throw, WaitForRelease };

// Counts starts, and records the flag as each task saw it when it began.
struct StandIn {
  OnStop on_stop = OnStop::Obey;
  cc_global::SharedFlag flag;
  std::shared_ptr<platform::Watch<bool>> release = std::make_shared<platform::Watch<bool>>(false);
  std::atomic<int> starts{0};
  std::atomic<int> flag_false_at_start{0};
  // Stand-ins begun and not yet ended.
  std::atomic<int> alive{0};
};

// Counts a stand-in as alive for as long as its frame runs, however it ends.
struct Alive {
  explicit Alive(std::atomic<int>& count) : count_(count) { ++count_; }
  ~Alive() { --count_; }
  Alive(const Alive&) = delete;
  Alive& operator=(const Alive&) = delete;

 private:
  std::atomic<int>& count_;
};

asio::awaitable<void> stand_in(std::shared_ptr<StandIn> state,
                               platform::Watch<bool>::Receiver shutdown) {
  const Alive alive(state->alive);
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

class SupervisorTest : public ::testing::Test {
 protected:
  void start(OnStop on_stop, ConnectionMode mode = ConnectionMode::Online) {
    **mode_->try_lock() = mode;
    state_->on_stop = on_stop;
    state_->flag = flag_;
    asio::co_spawn(asio::make_strand(pool_),
                   until_stopped(send_program_logs(pool_.get_executor(), mode_, nullptr, flag_,
                                                   [state = state_](auto manager, auto shutdown) {
                                                     (void)manager;
                                                     return stand_in(state, std::move(shutdown));
                                                   }),
                                 stop_->subscribe()),
                   [this](const std::exception_ptr&) { supervisor_ended_ = true; });
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { pool_.run(); });
  }

  // Every task ends before the pool goes: a coroutine left waiting on a watch or a lock keeps
  // its own frame alive through the waiter it queued, and the sanitizer reports it as lost.
  ~SupervisorTest() override {
    state_->release->send(true);
    set(mode_, ConnectionMode::Autonomous);
    EXPECT_TRUE(eventually([this] { return state_->alive == 0; }));
    stop_->send(true);
    EXPECT_TRUE(eventually([this] { return supervisor_ended_.load(); }));
    pool_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Runs the supervisor, which never ends by itself, until the test is done with it.
  static asio::awaitable<void> until_stopped(asio::awaitable<void> supervisor,
                                             platform::Watch<bool>::Receiver stop) {
    using namespace asio::experimental::awaitable_operators;
    co_await (std::move(supervisor) || stop.changed(asio::use_awaitable));
  }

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

  LogCapture log_;
  cc_global::SharedConnectionMode mode_ =
      std::make_shared<platform::AsyncMutex<ConnectionMode>>(ConnectionMode::Online);
  cc_global::SharedFlag flag_ = std::make_shared<platform::AsyncMutex<bool>>(false);
  std::shared_ptr<StandIn> state_ = std::make_shared<StandIn>();
  std::shared_ptr<platform::Watch<bool>> stop_ = std::make_shared<platform::Watch<bool>>(false);
  std::atomic<bool> supervisor_ended_{false};
  asio::io_context pool_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(pool_);
  std::vector<std::thread> threads_;
};

TEST_F(SupervisorTest, StartsWhenOnlineWithTheFlagSetFirst) {
  start(OnStop::Obey);
  ASSERT_TRUE(eventually([&] { return state_->starts == 1; }));
  EXPECT_EQ(state_->flag_false_at_start, 0) << "the flag is set before the task is spawned";
}

TEST_F(SupervisorTest, ClearingsBetweenTwoTicksGiveOneRestartWithTheRefreshTexts) {
  start(OnStop::Obey);
  ASSERT_TRUE(eventually([&] { return state_->starts == 1; }));
  {
    // Holding the mode, with the supervisor queued for it, keeps the supervisor between two
    // passes: all three clearings land before its next read of the flag.
    std::optional<platform::AsyncMutex<ConnectionMode>::Guard> held;
    ASSERT_TRUE(eventually([&] { return (held = mode_->try_lock()).has_value(); }));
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

TEST_F(SupervisorTest, TaskThatFailsIsLoggedAndReplaced) {
  start(OnStop::Throw);
  ASSERT_TRUE(eventually([&] { return state_->starts == 1; }));
  set(flag_, false);
  ASSERT_TRUE(eventually([&] { return state_->starts == 2; }));
  EXPECT_EQ(count("Program logs task failed to finish gracefully: task failed: boom"), 1);
  EXPECT_EQ(count(kRefreshStopped), 0);
}

TEST_F(SupervisorTest, TaskThatIgnoresTheSignalKeepsTheSupervisorWaiting) {
  start(OnStop::WaitForRelease);
  ASSERT_TRUE(eventually([&] { return state_->starts == 1; }));
  set(flag_, false);
  ASSERT_TRUE(eventually([&] { return count(kRefreshSent) == 1; }));
  // While it waits the supervisor holds nothing.
  set(mode_, ConnectionMode::Online);
  set(flag_, false);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(state_->starts, 1);
  state_->release->send(true);
  ASSERT_TRUE(eventually([&] { return state_->starts == 2; }));
}

}  // namespace
}  // namespace brannix::parts::cc::cc_handler
