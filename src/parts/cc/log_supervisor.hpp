#pragma once
// The program-logs supervisor of command and control: while the agent is online it keeps one
// program-logs task running and replaces it whenever the shared flag says log shipping is out of
// date; while autonomous it keeps none. It never ends; a task that fails is only logged.

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "channel_manager/manager.hpp"
#include "parts/cc/cc_global.hpp"
#include "platform/task.hpp"
#include "platform/watch.hpp"

namespace brannix::parts::cc::cc_handler {

// The supervisor's period.
inline constexpr std::chrono::nanoseconds kProgramLogsPeriod{5'000'000};

// The body of a program-logs task, given its own channel manager reference and the receiving
// end of its shutdown signal; it is expected to end soon after the signal turns true.
using ProgramLogsTask = std::function<boost::asio::awaitable<void>(
    channel_manager::manager::SharedChannelManager, platform::Watch<bool>::Receiver)>;

// Runs for ever. Each program-logs task is spawned on a strand of `pool`; the supervisor holds
// the mode and the flag only for single reads and writes, and nothing while a task stops.
boost::asio::awaitable<void> send_program_logs(
    platform::Executor pool, cc_global::SharedConnectionMode connection_mode,
    channel_manager::manager::SharedChannelManager channel_manager,
    cc_global::SharedFlag program_logs_up_to_date, ProgramLogsTask program_logs_task);

}  // namespace brannix::parts::cc::cc_handler
