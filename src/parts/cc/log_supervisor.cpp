/*
 * Supervises a single program-logs task from a periodic loop. On each tick it reads the connection
 * mode and, while autonomous, stops any running task and starts none. Otherwise a running task is
 * left alone while the shared flag reads true; when the flag is false, or no task runs, any
 * running task is stopped and a fresh one is started. `start` writes true to the flag before
 * spawning, so a false written afterwards requests a replacement. Each task is tied to the loop by
 * two watches: a shutdown watch that the loop sends on, and an end watch that the spawn's
 * completion handler fills.
 */
#include "parts/cc/log_supervisor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/interval.hpp"
#include "platform/log.hpp"

namespace brannix::parts::cc::cc_handler {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "brannix::parts::cc::cc_handler";

// How a program-logs task ended, once it has.
struct TaskEnd {
  // False in the end watch's default value, so a stop that looks before the task finishes goes on
  // to wait for a change.
  bool ended = false;
  // Set when it ended by an exception rather than by returning.
  std::optional<std::string> failure;
};

// The task body gets the receiver of `shutdown`, and the completion handler captures `end`; the
// loop keeps both pointers to signal the task and learn its outcome.
struct RunningTask {
  std::shared_ptr<platform::Watch<TaskEnd>> end;
  std::shared_ptr<platform::Watch<bool>> shutdown;
};

struct StopTexts {
  std::string_view sent;
  std::string_view stopped;
};

// Used when the mode turns autonomous and no replacement follows.
constexpr StopTexts kAutonomousStop{"Sent shutdown signal to program logs task.",
                                    "Program logs task stopped gracefully."};
// Used when the flag is false and a new task is started right after.
constexpr StopTexts kRefreshStop{
    "Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping "
    "or starting of programs",
    "Program logs task stopped gracefully and will be restarted."};

// Rethrowing recovers the message: a std::exception gives "task failed: " plus its what(), and
// anything else gives plain "task failed".
std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("task failed: ") + e.what();
  } catch (...) {
    return "task failed";
  }
}

asio::awaitable<RunningTask> start(const platform::Executor& pool,
                                   const channel_manager::manager::SharedChannelManager& manager,
                                   const cc_global::SharedFlag& up_to_date,
                                   const ProgramLogsTask& program_logs_task) {
  // A separate copy, because the task body takes its manager by value and it is moved in, while
  // `manager` here is const.
  auto task_manager = manager;
  auto shutdown = std::make_shared<platform::Watch<bool>>(false);
  {
    // Written before the spawn, so any later write of false during this task's life makes a
    // following tick replace it.
    auto flag = co_await up_to_date->lock();
    *flag = true;
  }
  auto end = std::make_shared<platform::Watch<TaskEnd>>();
  // Each task gets a new strand of `pool`; the completion handler runs whether the body returns or
  // throws.
  asio::co_spawn(asio::make_strand(pool),
                 program_logs_task(std::move(task_manager), shutdown->subscribe()),
                 [end](const std::exception_ptr& failure) {
                   TaskEnd ended{true, std::nullopt};
                   // `failure` is set only for a non-null exception pointer.
                   if (failure) ended.failure = describe(failure);
                   end->send(std::move(ended));
                 });
  co_return RunningTask{std::move(end), std::move(shutdown)};
}

// Holds nothing while it waits: the task may need the channel manager or the mode to finish.
asio::awaitable<void> stop(RunningTask task, const StopTexts& texts) {
  if (task.shutdown->send(true)) platform::log::debug(kTarget, "{}", texts.sent);
  auto ended = task.end->subscribe();
  for (;;) {
    // The current value is read before waiting, so a task that ended before the subscription is
    // seen at once.
    const TaskEnd end = ended.mark_seen();
    if (end.ended) {
      if (end.failure) {
        platform::log::error(kTarget, "Program logs task failed to finish gracefully: {}",
                             *end.failure);
      } else {
        platform::log::debug(kTarget, "{}", texts.stopped);
      }
      co_return;
    }
    co_await ended.changed();
  }
}

}  // namespace

asio::awaitable<void> send_program_logs(platform::Executor pool,
                                        cc_global::SharedConnectionMode connection_mode,
                                        channel_manager::manager::SharedChannelManager manager,
                                        cc_global::SharedFlag program_logs_up_to_date,
                                        ProgramLogsTask program_logs_task) {
  // The period is 5,000,000 ns, that is 5 ms, on the loop's own executor.
  platform::Interval interval(co_await asio::this_coro::executor, kProgramLogsPeriod);
  std::optional<RunningTask> running;
  for (;;) {
    co_await interval.tick();
    cc_global::ConnectionMode mode{};
    {
      auto held = co_await connection_mode->lock();
      mode = *held;
    }
    if (mode == cc_global::ConnectionMode::Autonomous) {
      if (running) {
        // `running` is emptied before the stop is awaited, so a later tick never stops the same
        // task twice.
        RunningTask task = std::move(*running);
        running.reset();
        co_await stop(std::move(task), kAutonomousStop);
      }
      continue;
    }
    bool up_to_date = false;
    {
      auto held = co_await program_logs_up_to_date->lock();
      up_to_date = *held;
    }
    if (running && up_to_date) continue;
    if (running) {
      RunningTask task = std::move(*running);
      running.reset();
      co_await stop(std::move(task), kRefreshStop);
    }
    // Also reached when no task runs: the first online tick, or the first one after autonomous
    // mode.
    running = co_await start(pool, manager, program_logs_up_to_date, program_logs_task);
  }
}

}  // namespace brannix::parts::cc::cc_handler
