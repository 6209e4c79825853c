/*
 * Carries out a deployment as one coroutine. It reads the device's programs to find this program's
 * hardRealtime flag, then refreshes the managed channels. It downloads the bundle and pulls the
 * image side by side, removes the old container, and creates and starts the new one. It then
 * spawns the log banner, waits, clears the shared log flag and marks the build complete. From the
 * download on, each failing step writes an error line to the build's cloud log and ends the run
 * without marking the build complete.
 */
#include "parts/deploy/deployment_service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <string_view>
#include <utility>

#include "parts/api/add_build_log.hpp"
#include "parts/api/api.hpp"
#include "parts/cc/program_logs/program_logs.hpp"
#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/container_spec.hpp"
#include "platform/interval.hpp"
#include "platform/log.hpp"
#include "platform/rfc3339.hpp"
#include "platform/task.hpp"

namespace brannix::parts::deploy {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "brannix::parts::deploy";

constexpr std::string_view kCreateFailed =
    "Deployment failed. Could not perform container create step successfully.";
constexpr std::string_view kStartFailed =
    "Deployment failed. Could not perform container start step successfully.";

// One line of the cloud build's log; what became of it changes nothing in the run.
asio::awaitable<void> cloud_line(const Endpoints& endpoints, const std::string& build_id,
                                 std::string text, bool is_error = false) {
  (void)co_await api::add_build_log::add_log_to_build_deployment(endpoints.api_base_url, build_id,
                                                                 std::move(text), is_error);
}

// Runs as a detached task, so it takes its own copies of every argument; a failed send reaches
// only the debug log.
asio::awaitable<void> send_banner(std::string program_id, std::string banner,
                                  channel_manager::manager::SharedChannelManager channel_manager) {
  auto sent = co_await cc::program_logs::send_log(std::move(program_id), std::move(banner),
                                                  std::move(channel_manager));
  if (!sent) platform::log::debug(kTarget, "Error while sending log: {}", sent.error().debug());
}

}  // namespace

// Both managers are built from the endpoints' directories, so bundles, program files and log
// positions all go where the endpoints say.
DeploymentService::DeploymentService(Endpoints endpoints)
    : DeploymentService(DockerManager(endpoints.log_positions_directory),
                        ZipManager(endpoints.programs_directory, endpoints.log_positions_directory),
                        endpoints) {}

DeploymentService::DeploymentService(DockerManager docker_manager, ZipManager zip_manager,
                                     Endpoints endpoints)
    : docker_manager_(std::move(docker_manager)),
      zip_manager_(std::move(zip_manager)),
      endpoints_(std::move(endpoints)) {}

// The time is truncated to nanoseconds before formatting, so the banner carries the formatter's
// nanosecond precision.
std::string DeploymentService::banner(std::chrono::system_clock::time_point now,
                                      std::string_view build_id) {
  std::string time =
      platform::format_rfc3339_nanos(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
  // The zero offset written out rather than as "Z".
  time.pop_back();
  // pop_back removes the zone letter the formatter ends with, and this suffix takes its place.
  time += "+00:00";
  return time + " ########### Deployment ID " + std::string(build_id) + " Deployed #############";
}

asio::awaitable<void> DeploymentService::deploy(
    manifest::DeploymentManifest manifest,
    channel_manager::manager::SharedChannelManager channel_manager,
    SharedFlag program_logs_up_to_date) const {
  const std::string& build_id = manifest.buildId;
  const std::string& program_id = manifest.program.id;

  // A fresh API client is made for each run; the program list is read only for the hardRealtime
  // flag.
  const api::AgentApi agent_api(endpoints_.api_base_url);
  auto programs = co_await agent_api.get_device_programs();
  if (!programs) {
    platform::log::error(kTarget, "Could not get device programs.");
    co_return;
  }
  // The device name goes to the agent configuration before any later step can fail.
  config::AgentConfig().set_device_name(manifest.deviceName);

  bool hard_realtime = false;
  // The loop does not stop at a match, so a duplicated id takes the last entry's flag; an id
  // missing from the list leaves hard realtime off.
  for (const auto& program : *programs) {
    if (program.id == program_id) hard_realtime = program.hardRealtime;
  }

  platform::log::info(kTarget, "Accessibility set: {}",
                      manifest.accessibility.isVisibleOnDeviceAppScreen ? "true" : "false");
  platform::log::info(kTarget, "Fetching new program channels.");
  {
    // The channel manager is locked only inside this block and is released before the long
    // download and pull begin.
    auto manager = co_await channel_manager->lock();
    auto updated = co_await manager->update_managed_channels(program_logs_up_to_date);
    if (!updated) {
      platform::log::error(kTarget, "Unable to update managed channels: {}",
                           updated.error().debug());
      co_return;
    }
  }

  platform::log::info(kTarget, "Starting to process deployment manifest");
  // The same prefix serves both the pull and the container's image reference, so both name the
  // same image; an empty host gives an empty prefix.
  const std::string registry_prefix = ZipManager::ensure_trailing_slash(manifest.registry.host);
  std::string received = "Received deployment request. Agent version is ";
  received += constants::AGENT_VERSION;
  received += '.';
  co_await cloud_line(endpoints_, build_id, std::move(received));
  co_await cloud_line(endpoints_, build_id,
                      "Pulling down image from Korvane's servers. This may take some time "
                      "depending on their size.");

  // Both make progress while either waits; neither is cut short when the other fails.
  using namespace asio::experimental::awaitable_operators;
  // The && operator yields both results together. The bundle is checked first, so when both steps
  // fail only the un-bundle error is reported.
  const auto [bundled, pulled] =
      co_await (zip_manager_.download_and_extract_zip(manifest.program.bundleUrl, program_id) &&
                docker_manager_.pull_image(manifest.program.imageName, registry_prefix,
                                           manifest.registry.username, manifest.registry.password));
  if (!bundled) {
    co_await cloud_line(endpoints_, build_id,
                        "Deployment failed. Could not perform un-bundle step successfully.", true);
    co_return;
  }
  if (!pulled) {
    co_await cloud_line(endpoints_, build_id,
                        "Deployment failed. Could not perform image pull step successfully.", true);
    co_return;
  }

  // The removal's result is discarded. For an existing container it clears the log flag and pauses
  // before removing it.
  co_await cloud_line(endpoints_, build_id, "Stopping existing program, if required.");
  (void)co_await docker_manager_.remove_container(program_id, program_logs_up_to_date);

  auto spec =
      container_spec(manifest, registry_prefix, hard_realtime, endpoints_.programs_directory);
  // The create returns the container's "Id", which is used only in the cloud log line; the start
  // goes by program id.
  auto created = co_await create_program_container(docker_manager_, std::move(spec));
  if (!created) {
    co_await cloud_line(endpoints_, build_id, std::string(kCreateFailed), true);
    co_return;
  }
  co_await cloud_line(endpoints_, build_id, "Starting container " + *created + " on device.");
  auto started = co_await start_program_container(docker_manager_, program_id);
  if (!started) {
    co_await cloud_line(endpoints_, build_id, std::string(kStartFailed), true);
    co_return;
  }

  // A task of its own beside the rest of the run, which never waits for it.
  platform::spawn_on(
      co_await asio::this_coro::executor, "deployment banner of " + program_id,
      send_banner(program_id, banner(std::chrono::system_clock::now(), build_id), channel_manager));
  // The banner task is not awaited, so it may still be sending during this wait.
  co_await platform::sleep_for(kSettleWait);
  {
    // Setting the flag to false asks log shipping to restart. The lock is released at the end of
    // the block, before the final cloud calls.
    auto flag = co_await program_logs_up_to_date->lock();
    *flag = false;
  }
  // Completion is reported only on this path, and a failed completion call is ignored.
  co_await cloud_line(endpoints_, build_id, "Done.");
  (void)co_await api::add_build_log::mark_build_deployment_as_completed(endpoints_.api_base_url,
                                                                        build_id);
}

}  // namespace brannix::parts::deploy
