/*
 * Wraps the Engine client in program-level operations that locate a container by the name "/" +
 * program id and act on it. Every call lists the containers afresh, so the manager keeps no state
 * beyond the client and the log positions directory. Stop, start and remove first clear the shared
 * log flag, which asks log shipping to restart, and then act. Start also resets the program's
 * stored log position to the moment it started.
 */
#include "parts/deploy/docker_manager.hpp"

#include <chrono>

#include "parts/constants.hpp"
#include "parts/log_store/log_positions.hpp"
#include "platform/interval.hpp"
#include "platform/log.hpp"

namespace brannix::parts::deploy {

namespace {

constexpr std::string_view kTarget = "brannix::parts::deploy";
// This is the wait between clearing the log flag and removing an existing container.
constexpr auto kRemovalPause = std::chrono::seconds(10);

// The flag's lock is held only for this single write and is released when the guard leaves scope.
boost::asio::awaitable<void> clear(SharedFlag flag) {
  auto up_to_date = co_await flag->lock();
  *up_to_date = false;
}

}  // namespace

DockerManager::DockerManager(std::string log_positions_directory)
    : DockerManager(platform::docker::Client(platform::docker::local_defaults(
                        std::string(constants::DOCKER_API_VERSION))),
                    std::move(log_positions_directory)) {}

DockerManager::DockerManager(platform::docker::Client docker, std::string log_positions_directory)
    : docker_(std::move(docker)), log_positions_directory_(std::move(log_positions_directory)) {}

boost::asio::awaitable<platform::Result<std::map<std::string, ProgramStatus>>>
DockerManager::list_containers() const {
  // Passing true includes stopped containers; a listing error is returned as it is.
  auto summaries = co_await docker_.list_containers(true);
  if (!summaries) co_return summaries.error();
  std::map<std::string, ProgramStatus> programs;
  for (auto& summary : *summaries) {
    // Containers without any name or without a state are left out of the map.
    if (!summary.names || summary.names->empty() || !summary.state) continue;
    std::string key = summary.names->front();
    // Every leading slash is stripped, so "/prog" becomes "prog"; a name made only of slashes
    // becomes an empty key.
    key.erase(0, key.find_first_not_of('/'));
    if (programs.contains(key)) continue;
    programs.emplace(key, ProgramStatus{key, *summary.state, summary.created});
  }
  co_return programs;
}

boost::asio::awaitable<platform::Result<std::optional<platform::docker::ContainerSummary>>>
DockerManager::find(const std::string& program_id) const {
  auto summaries = co_await docker_.list_containers(true);
  if (!summaries) {
    platform::log::error(kTarget, "Could not list the containers: {}", summaries.error().message);
    co_return summaries.error();
  }
  // Engine names carry a leading slash, so "abc" is matched as "/abc"; only an exact match on one
  // of a container's names counts.
  const std::string name = "/" + program_id;
  for (auto& summary : *summaries) {
    if (!summary.names) continue;
    for (const auto& candidate : *summary.names) {
      // The summary is moved out of the listing, which is not touched after the return.
      if (candidate == name) co_return std::optional(std::move(summary));
    }
  }
  co_return std::optional<platform::docker::ContainerSummary>();
}

boost::asio::awaitable<platform::Result<void>> DockerManager::remove_container(
    std::string program_id, SharedFlag program_logs_up_to_date) const {
  platform::log::info(kTarget, "Attempting to remove container {}.", program_id);
  // A listing error has already been logged inside find.
  auto container = co_await find(program_id);
  // Removing always succeeds, whatever the listing said.
  if (!container) co_return platform::Result<void>{};
  if (!*container) {
    platform::log::info(kTarget, "No container with name {} found.", program_id);
    co_return platform::Result<void>{};
  }
  platform::log::info(kTarget, "Container with name {} exists, starting removal.", program_id);
  // The flag is cleared before the pause and the removal, so log shipping is asked to restart
  // before the container disappears.
  co_await clear(program_logs_up_to_date);
  platform::log::info(kTarget, "Mandatory sleep of 8 seconds");
  co_await platform::sleep_for(kRemovalPause);
  // The removal's own error is only logged; the call still returns success.
  auto removed = co_await docker_.remove_container(program_id, false, true, false);
  if (removed) {
    platform::log::info(kTarget, "Successfully removed container {}.", program_id);
  } else {
    platform::log::error(kTarget, "Failed to remove container {}.", program_id);
  }
  co_return platform::Result<void>{};
}

boost::asio::awaitable<void> DockerManager::stop_container(
    std::string program_id, SharedFlag program_logs_up_to_date) const {
  auto container = co_await find(program_id);
  // A listing failure and a missing container both end the call without a word, and the stop's
  // result is ignored.
  if (!container || !*container) co_return;
  co_await clear(program_logs_up_to_date);
  platform::log::info(kTarget, "Container with name {} exists, stopping.", program_id);
  (void)co_await docker_.stop_container(program_id);
}

boost::asio::awaitable<platform::Result<void>> DockerManager::start_container(
    std::string program_id, SharedFlag program_logs_up_to_date) const {
  auto container = co_await find(program_id);
  // Unlike stop and remove, a listing failure is returned to the caller here; a missing container
  // counts as success with nothing done.
  if (!container) co_return container.error();
  if (!*container) co_return platform::Result<void>{};
  co_await clear(program_logs_up_to_date);
  platform::log::info(kTarget, "Container with name {} exists, starting.", program_id);
  auto started = co_await docker_.start_container(program_id);
  if (!started) {
    platform::log::error(kTarget, "Failed to start container {}: {}", program_id,
                         started.error().message);
    co_return started.error();
  }

  using log_store::LogPositions;
  // A missing or unreadable positions file gives fresh positions instead of failing a start that
  // has already happened.
  auto loaded = co_await LogPositions::async_load(program_id, log_positions_directory_);
  LogPositions positions = loaded ? std::move(*loaded) : LogPositions::create();
  // Tailing refresh is switched off. The program's position becomes now in microseconds since the
  // epoch, as a decimal string; for example, 1.5 s after the epoch is "1500000".
  positions.refresh_tailing = false;
  auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  positions.last_position[program_id] =
      log_store::LogPositionData{std::to_string(now.time_since_epoch().count())};
  // A failed save is only debug-logged; the container is already running, so the call still
  // succeeds.
  auto saved =
      co_await LogPositions::async_save(std::move(positions), program_id, log_positions_directory_);
  if (!saved) {
    platform::log::debug(kTarget, "Error saving log positions for program {}: {}", program_id,
                         saved.error().message);
  }
  co_return platform::Result<void>{};
}

boost::asio::awaitable<platform::Result<void>> DockerManager::pull_image(
    std::string image_name, std::string registry_host, std::string username,
    std::string password) const {
  platform::log::info(kTarget, "Attempting to pull image: {}", image_name);
  // The auth header is built from the credentials and the registry host exactly as given.
  auto auth = platform::docker::registry_auth_header(username, password, registry_host);
  // The reference joins the host to the image name with no separator, so registry_host is expected
  // to be empty or end in "/".
  auto pulled = co_await docker_.create_image(registry_host + image_name, std::move(auth));
  if (pulled) {
    platform::log::info(kTarget, "Successfully pulled image: {}", image_name);
    co_return platform::Result<void>{};
  }
  // An Engine status failure is logged with its code and message, and any other error with its
  // debug text; either way the error is returned.
  if (auto status = platform::docker::status_failure(pulled.error())) {
    platform::log::error(kTarget,
                         "Failed to pull image: {}. Server responded with status code {}: {}",
                         image_name, status->status, status->message);
  } else {
    platform::log::error(kTarget, "Unexpected error while pulling image {}: {}", image_name,
                         platform::docker::debug_text(pulled.error()));
  }
  co_return pulled.error();
}

boost::asio::awaitable<platform::Result<void>> DockerManager::prewarm_local_docker_cache() const {
  co_return platform::Result<void>{};
}

}  // namespace brannix::parts::deploy
