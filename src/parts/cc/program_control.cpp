/*
 * Handles the stop, start and remove commands. Each handler decodes the command data into a
 * program id, logs and returns if decoding fails, and otherwise builds a Docker manager on the
 * log-positions directory. It then passes that manager the id along with the shared log flag.
 * Start and remove results are discarded, so any outcome is only what the manager itself logs.
 */
#include "parts/cc/program_control.hpp"

#include "parts/deploy/docker_manager.hpp"
#include "platform/log.hpp"

namespace brannix::parts::cc::program_control {

namespace {
constexpr std::string_view kTarget = "brannix::parts::cc::program_control";
}

boost::asio::awaitable<void> handle_stop_program_message(
    boost::json::value data, cc_global::SharedFlag program_logs_up_to_date, Endpoints endpoints) {
  // If the data cannot be read as the record, nothing can be acted on, so the handler ends after
  // one error line.
  auto message = platform::json::read<StopProgramMessage>(data);
  if (!message) {
    platform::log::error(
        kTarget, "Got an advisory to stop a program but could not deserialize the request.");
    co_return;
  }
  platform::log::info(kTarget, "Attempting to stop program '{}'.", message->programId);
  // `endpoints` is taken by value, so its directory can be moved into this handler's own manager.
  deploy::DockerManager manager(std::move(endpoints.log_positions_directory));
  // The stop is awaited to its end before the handler returns, and the flag goes along with the
  // id.
  co_await manager.stop_container(message->programId, std::move(program_logs_up_to_date));
}

boost::asio::awaitable<void> handle_start_program_message(
    boost::json::value data, cc_global::SharedFlag program_logs_up_to_date, Endpoints endpoints) {
  auto message = platform::json::read<StartProgramMessage>(data);
  if (!message) {
    platform::log::error(
        kTarget, "Got an advisory to start a program but could not deserialize the request.");
    co_return;
  }
  platform::log::info(kTarget, "Attempting to start program '{}'.", message->programId);
  deploy::DockerManager manager(std::move(endpoints.log_positions_directory));
  (void)co_await manager.start_container(message->programId, std::move(program_logs_up_to_date));
}

boost::asio::awaitable<void> handle_remove_program_message(
    boost::json::value data, cc_global::SharedFlag program_logs_up_to_date, Endpoints endpoints) {
  // Remove reads the same single-field record as stop.
  auto message = platform::json::read<StopProgramMessage>(data);
  if (!message) {
    platform::log::error(
        kTarget,
        "Got an advisory to remove a docker program but could not deserialize the request.");
    co_return;
  }
  // Unlike stop and start, no info line is logged before acting.
  deploy::DockerManager manager(std::move(endpoints.log_positions_directory));
  (void)co_await manager.remove_container(message->programId, std::move(program_logs_up_to_date));
}

}  // namespace brannix::parts::cc::program_control
